#include "run/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "support/file_fixture.h"
#include "platform/file.h"
#include "platform/sha256.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::sha256_of;
using test::TempFolder;

TEST(SafePath, AcceptsOrdinaryPathsWithEitherSeparator) {
  for (const char* path :
       {"data/x.pck", "data\\x.pck",     "data//x.pck",   "data/./x.pck", "x",      "data/x.pck/",
        "a/b\\c/d.e", ".hidden",         "data/.config",  "ab:c",         "x/ab:c", "..x",
        "x..y",       "caf\xC3\xA9.txt", "a\xFF\xFE.bin", "CONSOLE",      "com10",  "lpt",
        "console/x",  "d/COMx",          "a b/c d"}) {
    EXPECT_TRUE(is_safe_relative_path(path)) << path;
  }
}

TEST(SafePath, RejectsWhatCouldLeaveTheGameFolder) {
  const std::vector<std::string> rejected = {
      "", "../x", "a/../x", "a/..", "..", "./x", ".", "./", "/x", "\\x", "//server/share/x",
      "\\\\server\\share\\x", "\\\\?\\C:\\x", "\\\\.\\pipe\\x", "\\??\\C:\\x", "C:\\x", "C:/x",
      "C:x", "c:", "x/C:y", "x\\c:\\y", "1:x", "\xC3\xA9:x", "a:b", "data\\..\\..\\x",
      // Windows devices, with or without an extension.
      "CON", "con", "data/nul", "NUL.txt", "aux.pck", "PRN", "COM1", "lpt9.log", "COM0",
      "COM\xC2\xB9", "CONIN$", "conout$", "con /x", "CON .txt",
      // Names that Windows would trim into another name.
      "x.pck.", "data./x", "x ", "...", ". .", "a/ ", std::string("a\0b", 3),
      std::string("..\0/x", 5), std::string("\0", 1)};
  for (const std::string& path : rejected) {
    EXPECT_FALSE(is_safe_relative_path(path)) << path;
  }
}

TEST(SafePath, TargetIsFormedAsTheCheckReadsIt) {
  const fs::path game = "/games/Vantir Online";
  for (const char* path : {"data/x.pck", "data\\x.pck", "data//x.pck", "data/./x.pck",
                           "data\\\\.\\x.pck", "data/x.pck/"}) {
    EXPECT_EQ(target_path(game, path), game / "data" / "x.pck") << path;
  }
  EXPECT_EQ(target_path(game, "../x"), fs::path());
}

// Random texts over the characters that matter: every accepted one must name a file strictly
// inside the game folder, reached through ordinary names only.
TEST(SafePath, NoAcceptedTextLeavesTheGameFolder) {
  const std::string alphabet = std::string("./\\:Ca \0\xC3\xA9N", 11);
  std::mt19937 random(4);
  const fs::path game = "/games/g";
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text(random() % 9, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    if (!is_safe_relative_path(text)) continue;
    ++accepted;
    const fs::path target = target_path(game, text);
    const fs::path relative = target.lexically_relative(game);
    ASSERT_FALSE(relative.empty()) << text;
    for (const fs::path& part : relative) {
      const std::string name = part.string();
      ASSERT_TRUE(name != "." && name != ".." && !name.empty()) << text;
      ASSERT_EQ(name.find('\0'), std::string::npos) << text;
      ASSERT_EQ(name.find_first_of("/\\"), std::string::npos) << text;
    }
    ASSERT_EQ(target.lexically_normal(), target) << text;
  }
  EXPECT_GT(accepted, 1000);
}

TEST(Digest, MatchesIgnoringAsciiCaseOnly) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_TRUE(digests_match(lower, upper));
  EXPECT_TRUE(digests_match("0f", "0F"));
  EXPECT_FALSE(digests_match(lower, lower + " "));
  EXPECT_FALSE(digests_match(lower, lower.substr(1)));
  // An empty digest means "unreadable" and never vouches for anything.
  EXPECT_FALSE(digests_match("", ""));
  EXPECT_FALSE(digests_match("", lower));
  EXPECT_FALSE(digests_match(lower, ""));
}

TEST(Sha256File, HashesWholeFilesAcrossBufferBoundaries) {
  TempFolder dir;
  EXPECT_EQ(sha256_file(dir.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir.write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Past a megabyte the hashing moves to a second thread part-way through the file.
  for (const size_t size : {kReadBufferSize, kReadBufferSize + 1, 3 * kReadBufferSize - 7,
                            (size_t{1} << 20) + 5 * kReadBufferSize + 11}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + i / 7);
    EXPECT_EQ(sha256_file(dir.write("big", data)), sha256_of(data)) << size;
  }
}

TEST(Sha256File, KnownAnswersOfSeveralBlocks) {
  TempFolder dir;
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      // Two blocks: the padding does not fit behind 56 bytes.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // A million bytes: many read buffers, and past the point where hashing moves threads.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(3000000, 'a'),
       "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4"},
  };
  for (const auto& known : cases) {
    EXPECT_EQ(sha256_file(dir.write("known", known.data)), known.digest) << known.data.size();
    // The incremental digest, fed in pieces that straddle block boundaries.
    platform::Sha256 sha;
    for (size_t at = 0; at < known.data.size(); at += 61) {
      sha.update(known.data.data() + at, std::min<size_t>(61, known.data.size() - at));
    }
    EXPECT_EQ(sha.finish_hex(), known.digest) << known.data.size();
  }
}

TEST(Sha256File, UnreadableGivesTheEmptyText) {
  TempFolder dir;
  EXPECT_EQ(sha256_file(dir.path() / "missing"), "");
  // Opening a folder works on Linux; reading it fails.
  EXPECT_EQ(sha256_file(dir.path()), "");
}

class VerifyFiles : public ::testing::Test {
 protected:
  FileEntry entry(const std::string& path, std::string_view data, bool exec = false) {
    return FileEntry{path, data.size(), sha256_of(data), exec};
  }
  uint64_t modified(const std::string& path) {
    return platform::file_info(dir_.path() / path)->modified;
  }
  Result<std::vector<FileEntry>> verify(const std::vector<FileEntry>& files) {
    return verify_files(dir_.path(), files, cache_, state_);
  }
  static std::vector<std::string> paths(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }

  TempFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
};

TEST_F(VerifyFiles, SortsGoodFromMissingWrongSizeAndDamaged) {
  dir_.write("data/good.pck", "good");
  dir_.write("data/upper.pck", "upper");
  dir_.write("short.pck", "shor");
  dir_.write("damaged.pck", "XXXXXXX");
  auto upper = entry("data\\upper.pck", "upper");
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  const std::vector<FileEntry> files = {
      entry("data/good.pck", "good"), upper, entry("missing.pck", "missing"),
      entry("short.pck", "short"), entry("damaged.pck", "damaged", true)};

  auto needed = verify(files);
  ASSERT_TRUE(needed.ok()) << needed.error();
  // Copies, whole and in manifest order.
  EXPECT_EQ(*needed, (std::vector<FileEntry>{files[2], files[3], files[4]}));
  EXPECT_EQ(state_.snapshot().status, "Checking files\u2026 5/5");
  EXPECT_EQ(state_.snapshot().phase, Phase::Checking);

  // Hashed files are recorded under the manifest's text, also when damaged; a file of the
  // wrong size is never hashed and so never recorded.
  EXPECT_EQ(cache_.files.size(), 3u);
  EXPECT_EQ(cache_.files.at("data\\upper.pck"),
            (VerifiedEntry{5, modified("data/upper.pck"), sha256_of("upper")}));
  EXPECT_EQ(cache_.files.at("damaged.pck").sha256, sha256_of("XXXXXXX"));
  EXPECT_EQ(cache_.files.count("short.pck"), 0u);
}

TEST_F(VerifyFiles, TrustsTheCacheOnSizeAndTimeWithoutHashing) {
  // Content that would fail a hash, but the cache vouches for it: trusted as good.
  dir_.write("trusted.pck", "BAD!");
  // Content that would pass a hash, but the cache recorded another digest: downloaded.
  dir_.write("stale.pck", "good");
  const auto trusted = entry("trusted.pck", "good");
  const auto stale = entry("stale.pck", "good");
  cache_.files["trusted.pck"] = {4, modified("trusted.pck"), trusted.sha256};
  cache_.files["stale.pck"] = {4, modified("stale.pck"), sha256_of("old")};
  const auto before = cache_.files;

  auto needed = verify({trusted, stale});
  ASSERT_TRUE(needed.ok());
  EXPECT_EQ(paths(*needed), std::vector<std::string>{"stale.pck"});
  EXPECT_EQ(cache_.files, before);
}

TEST_F(VerifyFiles, UnreadableFileIsTrustedOnlyThroughTheCache) {
  const auto file = dir_.write("locked.pck", "good");
  fs::permissions(file, fs::perms::none);
  const auto locked = entry("locked.pck", "good");
  const uint64_t time = modified("locked.pck");

  // With a matching cache entry nothing is read: an attempt would give the empty digest.
  const std::string with_cache = test::run_unprivileged([&] {
    cache_.files["locked.pck"] = {4, time, locked.sha256};
    auto needed = verify({locked});
    return std::to_string(needed->size()) + " " + cache_.files.at("locked.pck").sha256;
  });
  EXPECT_EQ(with_cache, "0 " + locked.sha256);

  // Without one it is hashed, recorded with the empty digest, and fetched again.
  const std::string without_cache = test::run_unprivileged([&] {
    cache_.files.clear();
    auto needed = verify({locked});
    const auto& recorded = cache_.files.at("locked.pck");
    return std::to_string(needed->size()) + " " + std::to_string(recorded.size) + " [" +
           recorded.sha256 + "]";
  });
  EXPECT_EQ(without_cache, "1 4 []");
}

TEST_F(VerifyFiles, EmptyDigestsNeverCountAsGood) {
  dir_.write("a", "");
  const FileEntry no_digest{"a", 0, "", false};
  cache_.files["a"] = {0, modified("a"), ""};
  auto needed = verify({no_digest});
  ASSERT_TRUE(needed.ok());
  EXPECT_EQ(needed->size(), 1u);
}

TEST_F(VerifyFiles, TouchedFileIsHashedAgainAndReRecorded) {
  const auto file = dir_.write("x.pck", "good");
  const auto good = entry("x.pck", "good");
  ASSERT_TRUE(verify({good})->empty());
  const VerifiedEntry first = cache_.files.at("x.pck");

  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  // Would be trusted if the time were not compared.
  cache_.files["x.pck"].sha256 = sha256_of("stale");
  ASSERT_TRUE(verify({good})->empty());
  EXPECT_EQ(cache_.files.at("x.pck"), (VerifiedEntry{4, first.modified + 3600, good.sha256}));
}

TEST_F(VerifyFiles, UnsafeThirdEntryFailsAfterTwoWereChecked) {
  dir_.write("a", "a");
  const std::vector<FileEntry> files = {entry("a", "a"), entry("b", "b"), entry("../x", "x"),
                                        entry("d", "d")};
  auto needed = verify(files);
  ASSERT_FALSE(needed.ok());
  EXPECT_EQ(needed.error(), "Unsafe path in update: ../x");
  EXPECT_EQ(state_.snapshot().status, "Checking files\u2026 2/4");
  EXPECT_EQ(cache_.files.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x"));
}

TEST_F(VerifyFiles, FollowsLinksInsideTheGameFolder) {
  dir_.write("real/x.pck", "good");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "data");
  auto needed = verify({entry("data/x.pck", "good")});
  ASSERT_TRUE(needed.ok());
  EXPECT_TRUE(needed->empty());
}

TEST_F(VerifyFiles, GoodProgramRegainsItsExecutePermission) {
  const auto file = dir_.write("bin/game", "#!/bin/sh\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  auto needed = verify({entry("bin/game", "#!/bin/sh\n", true)});
  ASSERT_TRUE(needed.ok());
  EXPECT_TRUE(needed->empty());
  EXPECT_EQ(platform::file_info(file)->mode, (0640u | (0111u & ~mask)));
}

TEST_F(VerifyFiles, RepairHashesEverythingOnSeveralThreadsAndRebuildsTheCache) {
  std::vector<FileEntry> files;
  std::vector<std::string> damaged;
  // Enough files of mixed sizes that the threads take turns; every seventh one is damaged.
  for (int i = 0; i < 60; ++i) {
    const std::string path = "data/f" + std::to_string(i) + ".pck";
    std::string data(100 + (i % 5) * 70000, '\0');
    for (size_t at = 0; at < data.size(); ++at) data[at] = static_cast<char>(at * 31 + i);
    files.push_back(entry(path, data));
    dir_.write(path, i % 7 == 3 ? std::string(data.size(), 'x') : data);
    if (i % 7 == 3) damaged.push_back(path);
  }
  files.push_back(entry("missing.pck", "missing"));
  dir_.write("short.pck", "shor");
  files.push_back(entry("short.pck", "short"));
  damaged.insert(damaged.end(), {"missing.pck", "short.pck"});
  // A cache that vouches for damaged files and remembers a file the build no longer lists.
  for (const auto& file : files) {
    if (auto info = platform::file_info(dir_.path() / file.path)) {
      cache_.files[file.path] = {info->size, info->modified, file.sha256};
    }
  }
  cache_.files["gone.pck"] = {1, 1, sha256_of("g")};

  auto needed = repair_files(dir_.path(), files, cache_, state_, 3);
  ASSERT_TRUE(needed.ok()) << needed.error();
  EXPECT_EQ(paths(*needed), damaged);  // Manifest order, whatever order the threads finished in.
  EXPECT_EQ(state_.snapshot().status, "Checking files\u2026 62/62");
  // Exactly what was hashed: the damaged files with their real digests, no wrong-size file, no
  // entry the build does not list.
  EXPECT_EQ(cache_.files.size(), 60u);
  EXPECT_EQ(cache_.files.at("data/f3.pck").sha256, sha256_of(std::string(210100, 'x')));
  EXPECT_EQ(cache_.files.at("data/f4.pck").sha256, files[4].sha256);
  EXPECT_EQ(cache_.files.count("gone.pck"), 0u);

  // An unsafe path anywhere fails before any file is read.
  cache_.files.clear();
  files.push_back(entry("../x", "x"));
  needed = repair_files(dir_.path(), files, cache_, state_);
  ASSERT_FALSE(needed.ok());
  EXPECT_EQ(needed.error(), "Unsafe path in update: ../x");
  EXPECT_TRUE(cache_.files.empty());
}

}  // namespace
}  // namespace vantir

/*
 * Checks on real files how the launcher's small records under one data folder are saved, read back
 * and rejected. Most tests share a fixture that gives each test its own temporary folder; they
 * save a record, compare the exact bytes on disk, load it again and list the folder to catch
 * leftovers. Other cases write damaged text by hand and expect the loader to report nothing or a
 * default. Two tests go further and run the save in a forked child, one without write permission
 * and one on a full file system, where the old record has to survive. The child can report only
 * through its exit status, so those tests encode their findings as numbers.
 */
#include "release/local_records.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "platform/temp_dir.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards. World-readable so that a child process without
// root's rights can still reach what lies inside.
class LocalRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside this same string, so the string must be
    // writable and root_ can be taken from it only after the call. The folder starts with
    // owner-only rights, which is why the permissions are set separately below.
    std::string pattern = (platform::temp_dir() / "vantir-records-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ignored;
    // A test may have taken away write permission, and entries cannot be deleted from a folder
    // that lacks it. Owner rights are therefore restored before remove_all runs. The iterator
    // descends only when it advances, so a subfolder is opened up in the loop body before its
    // contents are visited. Errors are swallowed so that cleanup cannot fail a test that passed.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      if (entry.is_directory(ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
  }

  // A file that does not exist gives an empty string, the same as an empty file, so a caller that
  // needs to tell them apart must also check names_in or the content.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().native());
    }
    // Directory order is unspecified, so sorting is what lets callers compare against a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

TEST_F(LocalRecords, NoDataFolderReadsAsAbsentAndSavingCreatesIt) {
  const fs::path data = root_ / "a" / "b" / "VantirOnline";
  // Both loads must come before the save, because the save creates the two missing parent levels
  // as well as the folder itself.
  EXPECT_EQ(load_install_config(data), std::nullopt);
  EXPECT_TRUE(load_verified_cache(data).files.empty());

  ASSERT_TRUE(save_install_config(data, "/games/Vantir Online").ok());
  EXPECT_EQ(load_install_config(data), fs::path("/games/Vantir Online"));
  EXPECT_EQ(names_in(data), std::vector<std::string>{"install.json"});
}

TEST_F(LocalRecords, InstallRecordIsThreeIndentedLinesWithoutFinalLineFeed) {
  // Each text is the exact file content expected. Backslashes are doubled, quotes escaped and a
  // tab becomes \t, while the two UTF-8 bytes C3 BC pass through unchanged. Loading must then undo
  // the escaping and give back the same path.
  const struct {
    fs::path dir;
    std::string text;
  } cases[] = {
      {"/games/Vantir Online", "{\n  \"game_dir\": \"/games/Vantir Online\"\n}"},
      {"D:\\Games\\Vantir Online", "{\n  \"game_dir\": \"D:\\\\Games\\\\Vantir Online\"\n}"},
      {"/q/\"x\"/\xC3\xBC/\t", "{\n  \"game_dir\": \"/q/\\\"x\\\"/\xC3\xBC/\\t\"\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_install_config(root_, c.dir).ok());
    EXPECT_EQ(read(root_ / "install.json"), c.text);
    EXPECT_EQ(load_install_config(root_), c.dir);
  }
  // Replaced whole each time, with nothing left beside it.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"install.json"});
}

TEST_F(LocalRecords, InstallRecordReadingRules) {
  // The record may be an object or a one-element array holding the folder, and unknown members are
  // skipped whatever their value. A wrong type, a repeated game_dir, an unclosed object or text
  // after the value makes the whole record count as absent, even where a usable folder was already
  // read.
  const struct {
    std::string text;
    std::optional<fs::path> dir;
  } cases[] = {
      {"{\"game_dir\":\"/g\"}", "/g"},
      {" [\"/g\"] \n", "/g"},
      {"{\"extra\":{\"x\":[1]},\"game_dir\":\"/g\",\"more\":null}", "/g"},
      {"{}", std::nullopt},
      {"{\"game_dir\":5}", std::nullopt},
      {"{\"game_dir\":\"/g\"", std::nullopt},
      {"{\"game_dir\":\"/g\",\"game_dir\":\"/h\"}", std::nullopt},
      {"{\"game_dir\":\"/g\"} x", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write(root_ / "install.json", c.text);
    EXPECT_EQ(load_install_config(root_), c.dir) << c.text;
  }
  // The loader hides the reason for a failure, so the message is checked through the parser.
  // Column 2 is the closing bracket, the point where the field is known to be absent.
  EXPECT_EQ(parse_install_config("{}").error(),
            "Failed to read JSON: missing field `game_dir` at line 1 column 2");
  EXPECT_EQ(parse_install_config("[]").error(),
            "Failed to read JSON: invalid length 0, expected struct InstallConfig with 1 element "
            "at line 1 column 2");
}

TEST_F(LocalRecords, FolderNameThatIsNotUnicodeIsRefusedAndTheOldRecordKept) {
  ASSERT_TRUE(save_install_config(root_, "/games/old").ok());
  // The bytes FF and FE cannot occur in UTF-8, so the path has no JSON form. The refusal has to
  // come before install.json is touched, which the reload below confirms.
  const Status saved = save_install_config(root_, "/games/\xFF\xFE");
  EXPECT_EQ(saved.error(), "the folder name is not valid Unicode");
  EXPECT_EQ(load_install_config(root_), fs::path("/games/old"));
}

TEST_F(LocalRecords, VerifiedCacheIsCompactAndRoundTrips) {
  VerifiedCache cache;
  save_verified_cache(root_, cache);
  EXPECT_EQ(read(root_ / "verified.json"), "{\"files\":{}}");

  // An entry is stored as an array without field names, so the order of its three values is part
  // of the file format: 5, then 1700000000, then "ab".
  cache.files["data/a b.pck"] = {5, 1700000000, "ab"};
  save_verified_cache(root_, cache);
  EXPECT_EQ(read(root_ / "verified.json"), "{\"files\":{\"data/a b.pck\":[5,1700000000,\"ab\"]}}");

  cache.files["Data\\\"q\""] = {0, 0, ""};
  // The largest 64-bit value, 18446744073709551615, would be rounded if it passed through a double
  // on the way, so this entry proves that the numbers stay exact in both directions. The entry
  // above does the same for escaping in keys.
  cache.files["\xC3\xBC"] = {std::numeric_limits<uint64_t>::max(),
                             std::numeric_limits<uint64_t>::max(), "CD"};
  save_verified_cache(root_, cache);
  EXPECT_EQ(load_verified_cache(root_).files, cache.files);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"verified.json"});
}

TEST_F(LocalRecords, AnyFaultInTheVerifiedCacheEmptiesIt) {
  // Loading is all or nothing. In the case with "ok" and "a", the first entry is valid, but the
  // second has two values instead of three, so both are dropped. Negative numbers, a number in the
  // place of the string and a second document after the first have the same effect.
  const std::string cases[] = {
      "",
      "{\"files\":{\"a\":[1,2]}}",
      "{\"files\":{\"a\":[1,2,\"h\",4]}}",
      "{\"files\":{\"a\":{\"size\":1}}}",
      "{\"files\":{\"a\":[1,-2,\"h\"]}}",
      "{\"files\":{\"a\":[1,2,3]}}",
      "{\"files\":{\"ok\":[1,2,\"h\"],\"a\":[1,2]}}",
      "{\"files\":[]}",
      "{}",
      "{\"files\":{}}{}",
  };
  for (const std::string& text : cases) {
    write(root_ / "verified.json", text);
    EXPECT_TRUE(load_verified_cache(root_).files.empty()) << text;
  }
  // The outer record may also be an array with the map as its one element; the entries inside
  // follow the same three-value rule.
  write(root_ / "verified.json", "[{\"a\":[1,2,\"h\"]}]");
  EXPECT_EQ(load_verified_cache(root_).files.size(), 1u);
  // Column 19 is the bracket that closes [1,2], so the length is judged once the array has ended.
  EXPECT_EQ(
      parse_verified_cache("{\"files\":{\"a\":[1,2]}}").error(),
      "Failed to read JSON: invalid length 2, expected a tuple of size 3 at line 1 column 19");
}

TEST_F(LocalRecords, KeptReleaseKeepsExactBytesAndDropsAStaleSignature) {
  const fs::path data = root_ / "VantirOnline";
  EXPECT_EQ(load_kept_release(data), std::nullopt);
  // Bytes as they came, white space and all: a signature names them by digest.
  const std::string manifest = "{ \"version\": \"0.2.1\" }\n";
  ASSERT_TRUE(save_kept_release(data, {manifest, "signed"}).ok());
  auto kept = load_kept_release(data);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->manifest, manifest);
  EXPECT_EQ(kept->statement, "signed");

  // An empty statement means there is no signature. Saving it must remove the file left by the
  // earlier save, or the old signature would be paired with the new manifest.
  ASSERT_TRUE(save_kept_release(data, {"{}", ""}).ok());
  kept = load_kept_release(data);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->statement, "");
  EXPECT_EQ(names_in(data), std::vector<std::string>{"kept_manifest.json"});

  // An empty manifest file counts as no kept release at all, not as a release with empty text.
  write(data / "kept_manifest.json", "");
  EXPECT_EQ(load_kept_release(data), std::nullopt);
}

TEST_F(LocalRecords, SettingsRoundTripAndADamagedRecordCountsAsAbsent) {
  const fs::path data = root_ / "VantirOnline";
  EXPECT_EQ(load_launcher_settings(data), LauncherSettings{});
  // 5 << 20 is 5242880, the number expected in the file. The true and the empty language are
  // defaults, so neither is written.
  ASSERT_TRUE(save_launcher_settings(data, {5u << 20, true, std::nullopt}).ok());
  EXPECT_EQ(load_launcher_settings(data).max_download_rate, uint64_t{5} << 20);
  EXPECT_EQ(read(data / "settings.json"), "{\"max_download_rate\":5242880}");
  // Replaced whole: nothing but the record is left behind.
  ASSERT_TRUE(save_launcher_settings(data, {}).ok());
  EXPECT_EQ(load_launcher_settings(data), LauncherSettings{});
  EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});

  struct Case {
    const char* text;
    std::optional<uint64_t> rate;
  };
  // Only a positive integer that fits 64 bits sets a limit. The other values, including a
  // fraction, a quoted number and one with 23 digits, leave the rate unset instead of being
  // rounded or clamped.
  const Case cases[] = {
      {"{\"max_download_rate\":1024}", 1024},
      {"{}", std::nullopt},
      {"{\"max_download_rate\":0}", std::nullopt},  // 0 is no limit
      {"{\"max_download_rate\":null}", std::nullopt},
      {"{\"max_download_rate\":-5}", std::nullopt},
      {"{\"max_download_rate\":1.5}", std::nullopt},
      {"{\"max_download_rate\":\"5M\"}", std::nullopt},
      {"{\"max_download_rate\":99999999999999999999999}", std::nullopt},
      {"{\"max_download_rate\":1024", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    write(data / "settings.json", c.text);
    EXPECT_EQ(load_launcher_settings(data).max_download_rate, c.rate) << c.text;
  }

  // The background update is on unless the record says it is off; only "off" is written.
  LauncherSettings off;
  off.max_download_rate = 1024;
  off.update_in_background = false;
  ASSERT_TRUE(save_launcher_settings(data, off).ok());
  EXPECT_EQ(load_launcher_settings(data), off);
  EXPECT_EQ(read(data / "settings.json"),
            "{\"max_download_rate\":1024,\"update_in_background\":false}");
  // Switching background updates off takes a real JSON false; the string "no" is the wrong type
  // and leaves them on.
  for (const auto& [text, on] : {std::pair{"{\"update_in_background\":true}", true},
                                 std::pair{"{\"update_in_background\":\"no\"}", true},
                                 std::pair{"{\"max_download_rate\":5}", true}}) {
    write(data / "settings.json", text);
    EXPECT_EQ(load_launcher_settings(data).update_in_background, on) << text;
  }
}

TEST_F(LocalRecords, SettingsKeepTheLanguageBesideTheSpeedLimit) {
  const fs::path data = root_ / "VantirOnline";
  ASSERT_TRUE(save_launcher_settings(data, {1024, true, "pt_BR"}).ok());
  EXPECT_EQ(read(data / "settings.json"), "{\"max_download_rate\":1024,\"language\":\"pt_BR\"}");
  EXPECT_EQ(load_launcher_settings(data), (LauncherSettings{1024, true, "pt_BR"}));
  // A value the launcher never writes is no choice: it would go back into the file unescaped.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"{\"language\":\"de\"}", "de"},
      {"{\"language\":null}", std::nullopt},
      {"{\"language\":\"de\\\",\\\"x\"}", std::nullopt},
      {"{\"language\":\"\"}", std::nullopt},
      {"{\"max_download_rate\":2048,\"language\":\"xx_YY\"}", "xx_YY"},
  };
  for (const auto& [text, language] : cases) {
    write(data / "settings.json", text);
    EXPECT_EQ(load_launcher_settings(data).language, language) << text;
  }
}

TEST(ModifiedSeconds, WholeSecondsAndZeroBefore1970OrWhenMissing) {
  const fs::path file = platform::temp_dir() / ("vantir-mtime-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  // The fraction is cut off, not rounded: 1234567890.999999999 gives 1234567890. The pair -1 and
  // 500000000 means half a second before 1970, which has to become 0 because a negative time would
  // wrap to a huge unsigned number.
  const struct {
    time_t seconds;
    long nanoseconds;
    uint64_t expected;
  } cases[] = {
      {1234567890, 999999999, 1234567890},
      {0, 0, 0},
      {-1, 500000000, 0},
      {-86400 * 365, 0, 0},
  };
  for (const auto& c : cases) {
    // The first element is the access time and the second the modification time; both are set
    // alike.
    const timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(modified_seconds(file), c.expected) << c.seconds;
  }
  fs::remove(file);
  EXPECT_EQ(modified_seconds(file), 0u);
}

// Runs `step` in a child process that file permissions bind (root ignores them, so the child
// drops to nobody); returns the child's exit status.
int run_unprivileged(const std::function<int()>& step) {
  // The child leaves through _exit, so it neither returns into the test runner nor flushes output
  // buffers copied from the parent. A failed EXPECT inside the step would be recorded only in the
  // child's memory, so the step has to return a number.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: changing groups needs root's rights, which are gone once the user id is
    // dropped. If any call fails the child exits with 99, so the step cannot run with root's
    // rights and give a misleading result.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(99);
    }
    ::_exit(step());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so a crash is not mistaken for the success value 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `step` in a child process with a private mount namespace; 77 when there is none.
int run_in_own_mount_namespace(const std::function<int()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The new namespace begins as a copy whose mounts may still be shared with the parent's.
    // Marking the whole tree private stops later mounts from spreading back, and they disappear
    // with the child, so no unmount is needed.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(step());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LocalRecords, SaveIntoReadOnlyFolderFailsAndKeepsThePreviousRecords) {
  const fs::path data = root_ / "VantirOnline";
  ASSERT_TRUE(save_install_config(data, "/games/old").ok());
  VerifiedCache old_cache;
  old_cache.files["a"] = {1, 2, "h"};
  save_verified_cache(data, old_cache);
  const std::string install_before = read(data / "install.json");
  const std::string verified_before = read(data / "verified.json");
  // Creating or renaming a file needs write permission on the folder, not on the file, so this
  // blocks the save however it replaces the record. Read and search rights stay, so the parent can
  // still compare the contents.
  fs::permissions(data, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  const int status = run_unprivileged([&] {
    const Status saved = save_install_config(data, "/games/new");
    VerifiedCache cache;
    cache.files["b"] = {3, 4, "g"};
    save_verified_cache(data, cache);
    // Error 13 is EACCES. Only the install save returns a status; the cache save gives none, so
    // its failure shows in the unchanged bytes checked below.
    return !saved.ok() && saved.error() == "Permission denied (os error 13)" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(data / "install.json"), install_before);
  EXPECT_EQ(read(data / "verified.json"), verified_before);
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"install.json", "verified.json"}));
}

TEST_F(LocalRecords, SaveOntoAFullDiskKeepsThePreviousCache) {
  // A tiny file system of its own, visible only to the child: the honest full disk.
  const fs::path data = root_ / "full";
  fs::create_directory(data);
  // The exit status names the step that failed: 2 when the small cache was not written, 3 when the
  // old cache changed, 4 when the install save claimed success and 5 when a partial file was left
  // behind. 77 means that the mount was not possible.
  const int status = run_in_own_mount_namespace([&] {
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    VerifiedCache small;
    small.files["a"] = {1, 2, "h"};
    save_verified_cache(data, small);
    const std::string before = read(data / "verified.json");
    if (before.empty()) return 2;
    {
      const std::string block(4096, 'x');
      std::ofstream filler(data / "filler", std::ios::binary);
      // Flushing after each block makes a failed write show at once in the stream state and ends
      // the loop. With 64 KiB in total, at most sixteen blocks of 4096 bytes fit.
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    VerifiedCache big;
    // The 2000 entries take over 40000 bytes as text, and the install path below has over 8000, so
    // neither can slip into a little space left over by the filler.
    for (int i = 0; i < 2000; ++i) big.files["file-" + std::to_string(i)] = {1, 2, "hash"};
    save_verified_cache(data, big);
    if (read(data / "verified.json") != before) return 3;
    if (save_install_config(data, "/games/" + std::string(8000, 'g')).ok()) return 4;
    return names_in(data) == std::vector<std::string>{"filler", "verified.json"} ? 0 : 5;
  });
  // The skip has to be issued in the parent, and before the comparison with 0, because 77 would
  // otherwise count as a failure.
  if (status == 77) GTEST_SKIP() << "no permission to mount a file system here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vantir

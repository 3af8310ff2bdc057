// Publishing: the manifest read back by the launcher's own reader, real copies, stable output,
// other platforms kept, and the game folders that cannot be published.
#include "tools/publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/prune.h"
#include "support/file_fixture.h"
#include "release/manifest.h"
#include "release/release_index.h"

namespace vantir::tools {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Digests of the three bytes "abc" and of no bytes at all, written out as fixed text. The manifest
// is compared with these, so those checks do not rest on the test's own hashing helper.
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reads the published manifest through the same parser the launcher uses. A function that returns
// a value cannot use a fatal assertion, so a parse failure is recorded and an empty Manifest
// returned; a caller that then looks up a platform with at() throws.
Manifest read_back(const TempFolder& folder) {
  auto manifest = parse_manifest(folder.read("site/manifest.json"));
  EXPECT_TRUE(manifest.ok()) << manifest.error();
  return manifest.ok() ? *manifest : Manifest{};
}

// The smallest common set of options: platform, launch program and level stay at their defaults,
// and the output lands under site/linux. The version is fixed, so a test that publishes twice into
// one site must change the version or the platform first, or the second call is refused as already
// published.
PublishOptions options_for(const TempFolder& folder) {
  PublishOptions options;
  options.game_dir = folder.path() / "game";
  options.site = folder.path() / "site";
  options.version = "1.2.0";
  return options;
}

// The news in other languages: given by tag, kept by later releases that bring no news, and
// dropped with the news they translate.
TEST(Publish, NewsInOtherLanguagesGoBesideTheNews) {
  TempFolder folder;
  const fs::path program = folder.write("game/run.sh", "#!/bin/sh\n");
  // No launch program is named in this test. The execute bit makes run.sh the one program in the
  // release, which lets publishing go ahead without a choice between several.
  fs::permissions(program, fs::perms(0755));
  folder.write("news.txt", "Fixed: a bug\n");
  folder.write("news.de.txt", "Behoben: ein Fehler\n");
  folder.write("news.ja.txt", "\xE4\xBF\xAE\xE6\xAD\xA3\n");
  PublishOptions options = options_for(folder);
  options.news_file = folder.path() / "news.txt";
  options.news_languages = {{"de", folder.path() / "news.de.txt"}};
  const auto published = publish_release(options);
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(read_back(folder).news_by_language,
            (std::map<std::string, std::vector<std::string>>{{"de", {"Behoben: ein Fehler"}}}));

  // With no news file the earlier news stays and so does its German text; the Japanese file is
  // added beside it, which gives two languages.
  options.version = "1.2.1";
  options.news_file.reset();
  options.news_languages = {{"ja", folder.path() / "news.ja.txt"}};
  ASSERT_TRUE(publish_release(options).ok());
  EXPECT_EQ(read_back(folder).news_by_language.size(), 2u);

  // New news without translations empties the map: the German and Japanese texts belonged to the
  // news just replaced.
  options.version = "1.2.2";
  options.news_file = folder.path() / "news.txt";
  options.news_languages.clear();
  ASSERT_TRUE(publish_release(options).ok());
  EXPECT_TRUE(read_back(folder).news_by_language.empty());

  // The version is fresh and the news file from the step before is still set, so the unreadable
  // translation is what makes this call fail.
  options.version = "1.2.3";
  options.news_languages = {{"fr", folder.path() / "missing.txt"}};
  EXPECT_FALSE(publish_release(options).ok());
}

TEST(Publish, WritesTheManifestTheLauncherReadsAndRealCopies) {
  TempFolder folder;
  folder.write("game/data/a.txt", "abc");
  folder.write("game/empty", "");
  // The name holds a space, a capital and a two-byte UTF-8 letter. It must come back from the
  // manifest unchanged, and the capital decides its place in the sorted list below.
  folder.write("game/Big File \xC3\xA9.pck", std::string(200000, 'x'));
  folder.write("game/lib/helper.dll", "dll");
  const fs::path program = folder.write("game/bin/run.sh", "#!/bin/sh\n");
  fs::permissions(program, fs::perms(0755));
  // Mixed line ends on purpose: the carriage return must be dropped, the blank line kept as an
  // empty entry, and the final newline must not add a fifth entry. The quotes and the dash check
  // JSON escaping and UTF-8.
  folder.write("news.txt", "First line\r\nSecond \"line\" \xE2\x80\x94 ok\n\nFixed: last\n");

  PublishOptions options = options_for(folder);
  options.news_file = folder.path() / "news.txt";
  // A pattern without a slash is held against the file name alone, so it reaches lib/helper.dll
  // and marks it executable although its mode has no execute bit.
  options.exec_globs = {"*.dll"};
  options.launch = "bin/run.sh";
  const auto summary = publish_release(options);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->files, 5u);
  // abc is 3 bytes, the big file 200000, helper.dll 3 and the script line with its newline 10; the
  // empty file counts as a file but adds nothing here.
  EXPECT_EQ(summary->bytes, 3u + 200000u + 3u + 10u);

  const Manifest manifest = read_back(folder);
  EXPECT_EQ(manifest.version, "1.2.0");
  EXPECT_EQ(manifest.news,
            (std::vector<std::string>{"First line", "Second \"line\" \xE2\x80\x94 ok", "",
                                      "Fixed: last"}));
  ASSERT_EQ(manifest.platforms.size(), 1u);
  const auto build = select_platform_build(manifest);
  ASSERT_TRUE(build.ok()) << build.error();
  EXPECT_EQ(build->launch, "bin/run.sh");
  std::vector<std::string> paths;
  for (const FileEntry& file : build->files) paths.push_back(file.path);
  // Paths are sorted by byte value, so the capital B (0x42) comes before the small b (0x62). The
  // numbered entries checked below rely on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"Big File \xC3\xA9.pck", "bin/run.sh", "data/a.txt",
                                             "empty", "lib/helper.dll"}));
  EXPECT_EQ(build->files[2], (FileEntry{"data/a.txt", 3, kAbcSha256, false}));
  EXPECT_EQ(build->files[3], (FileEntry{"empty", 0, kEmptySha256, false}));
  EXPECT_EQ(build->files[0].sha256, test::sha256_of(std::string(200000, 'x')));
  EXPECT_TRUE(build->files[1].exec);  // execute permission
  EXPECT_TRUE(build->files[4].exec);  // --exec glob
  EXPECT_FALSE(build->launcher.has_value());

  // Copies a web server running as another user can read; rewriting the source in place
  // leaves the published file as it was hashed.
  const fs::path copy = folder.path() / "site/linux/data/a.txt";
  // The word struct is needed because stat is also the name of the function called on the next
  // line.
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
#ifndef _WIN32
  // The copy and the object named by its digest share their bytes; the source is not linked.
  EXPECT_EQ(info.st_nlink, 2u);
  struct stat object {};
  ASSERT_EQ(::stat((folder.path() / "site" / object_path(kAbcSha256)).c_str(), &object), 0);
  // Equal inode numbers show that both names are hard links to one file, so the published copy and
  // its object take up disk space once.
  EXPECT_EQ(object.st_ino, info.st_ino);
#endif
  EXPECT_EQ(folder.read("site/" + object_path(kAbcSha256)), "abc");
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((folder.path() / "site/linux/bin/run.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // If the published file were a link to the source, this write would change it too, and its bytes
  // would no longer match the digest in the manifest.
  folder.write("game/data/a.txt", "xyz");
  EXPECT_EQ(folder.read("site/linux/data/a.txt"), "abc");
  // Nothing but the platform folder, the objects, the record and the manifest is in the site.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path() / "site")) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"linux", "manifest.json", "objects", "releases.json"}));
}

TEST(Publish, CompressedObjectsWhereTheySaveBytesNamedByContentAndKeptForLaterReleases) {
  TempFolder folder;
  const std::string text(200000, 'a');
  std::string noise(100000, '\0');
  // A fixed seed gives the same bytes on every run, so whether they compress does not vary between
  // runs.
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  folder.write("game/game.bin", "game");
  folder.write("game/data/text.txt", text);
  // A second path with the same content: five files, but four different contents for the index to
  // list.
  folder.write("game/data/twin.txt", text);
  folder.write("game/data/noise.pck", noise);
  folder.write("game/data/empty", "");
  PublishOptions options = options_for(folder);
  options.launch = "game.bin";
  options.level = 3;
  auto first = publish_release(options);
  ASSERT_TRUE(first.ok()) << first.error();
  const Manifest manifest = read_back(folder);
  const PlatformBuild& build = manifest.platforms.at("linux");
  ASSERT_TRUE(build.index.has_value());
  // The manifest holds the size and digest of the index; the index itself is stored as an object
  // under that digest. Both are checked against the bytes on disk before the text is parsed.
  const std::string index_text = folder.read("site/" + object_path(build.index->sha256));
  EXPECT_EQ(index_text.size(), build.index->size);
  EXPECT_EQ(test::sha256_of(index_text), build.index->sha256);
  const auto index = parse_release_index(index_text);
  ASSERT_TRUE(index.ok()) << index.error();
  // Every content once, as its own object; compressed only the text (noise would grow, the
  // empty file costs nothing).
  EXPECT_EQ(index->files.size(), 4u);
  for (const auto& [digest, listed] : index->files) {
    ASSERT_TRUE(listed.plain.has_value()) << digest;
    EXPECT_EQ(listed.plain->sha256, digest);
    EXPECT_EQ(test::sha256_of(folder.read("site/" + object_path(digest))), digest);
    // An entry has a compressed form exactly when it is the 200000-letter text. The 4-byte
    // program, the noise and the empty file are offered plain.
    EXPECT_EQ(listed.zstd.has_value(), digest == test::sha256_of(text)) << digest;
  }
  const auto& entry = index->files.at(test::sha256_of(text));
  ASSERT_TRUE(entry.zstd.has_value());
  const std::string object = folder.read("site/" + object_path(entry.zstd->sha256));
  EXPECT_EQ(object.size(), entry.zstd->size);
  EXPECT_EQ(test::sha256_of(object), entry.zstd->sha256);
  EXPECT_LT(object.size(), 1000u);
  // The count covers compressed objects: four contents were stored plain as well, yet the expected
  // number is 1.
  EXPECT_EQ(first->objects_written, 1u);

  // The next release makes only what is new, and keeps what the last one made.
  folder.write("game/data/more.txt", std::string(300000, 'b'));
  // Lower than the 1.2.0 published before and still accepted: here the version has to be new to
  // the site, not higher than the last.
  options.version = "1.1";
  auto second = publish_release(options);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->objects_written, 1u);
  // The object of the first text is taken over from the last release, though two paths share it;
  // the new text of b's is the one made now.
  EXPECT_EQ(second->objects_reused, 1u);

  // Level 0: nothing compressed, and still every file as its own object.
  options.level = 0;
  options.version = "1.2";
  ASSERT_TRUE(publish_release(options).ok());
  const auto plain_index = read_back(folder).platforms.at("linux").index;
  ASSERT_TRUE(plain_index.has_value());
  const auto plain_only =
      parse_release_index(folder.read("site/" + object_path(plain_index->sha256)));
  ASSERT_TRUE(plain_only.ok()) << plain_only.error();
  // The four contents from before and the added text of b's.
  EXPECT_EQ(plain_only->files.size(), 5u);
  for (const auto& [digest, listed] : plain_only->files) {
    // An entry with nothing but its plain object filled in. Comparing whole entries also proves
    // that no compressed form, patch or chunk list is left over from the earlier releases.
    IndexEntry plain_entry;
    plain_entry.plain = listed.plain;
    EXPECT_EQ(listed, plain_entry) << digest;
  }

  // An index of plain files alone decided nothing about compressing: the next release at a level
  // looks at the unchanged files again, where after a compressed release it takes its word.
  options.level = 3;
  options.version = "1.3";
  ASSERT_TRUE(publish_release(options).ok());
  const auto again_ref = read_back(folder).platforms.at("linux").index;
  ASSERT_TRUE(again_ref.has_value());
  const auto again = parse_release_index(folder.read("site/" + object_path(again_ref->sha256)));
  ASSERT_TRUE(again.ok()) << again.error();
  for (const auto& [digest, listed] : again->files) {
    // Both texts must regain a compressed form, though their files did not change since the level
    // 0 release. Noise, program and empty file must still have none.
    const bool compressible = digest == test::sha256_of(text) ||
                              digest == test::sha256_of(std::string(300000, 'b'));
    EXPECT_EQ(listed.zstd.has_value(), compressible) << digest;
  }
}

TEST(Publish, KeepsOtherPlatformsAndRepeatsItselfByteForByte) {
  TempFolder folder;
  folder.write("game/game.bin", "game");
  folder.write("game/data/x.pck", "x");
  // The space in the name separates two things checked below: the address in the manifest is
  // percent-encoded, the file name on disk is not.
  const fs::path launcher = folder.write("VantirLauncher Setup.exe", "launcher program");
  PublishOptions options = options_for(folder);
  options.launch = "game.bin";
  ASSERT_TRUE(publish_release(options).ok());

  // The same game folder and the same version for a second platform. This is accepted because a
  // version counts as published per platform.
  options.platform = "windows";
  options.launcher_file = launcher;
  options.launcher_version = "0.1.8";
  ASSERT_TRUE(publish_release(options).ok());
  const std::string first = folder.read("site/manifest.json");
  // The same two releases published into another site give the same manifest.
  PublishOptions again = options_for(folder);
  again.site = folder.path() / "site2";
  again.launch = "game.bin";
  ASSERT_TRUE(publish_release(again).ok());
  again.platform = "windows";
  again.launcher_file = launcher;
  again.launcher_version = "0.1.8";
  ASSERT_TRUE(publish_release(again).ok());
  // Whole texts are compared, so a path of the site itself, or an order of keys that varies
  // between runs, would fail the test.
  EXPECT_EQ(folder.read("site2/manifest.json"), first);

  const Manifest manifest = read_back(folder);
  ASSERT_EQ(manifest.platforms.size(), 2u);
  const PlatformBuild& linux_build = manifest.platforms.at("linux");
  const PlatformBuild& windows_build = manifest.platforms.at("windows");
  EXPECT_EQ(linux_build.files, windows_build.files);
  EXPECT_FALSE(linux_build.launcher.has_value());
  ASSERT_TRUE(windows_build.launcher.has_value());
  const LauncherBuild& offered = *windows_build.launcher;
  EXPECT_EQ(offered.version, "0.1.8");
  EXPECT_EQ(offered.sha256, test::sha256_of("launcher program"));
  // Relative, so the launcher appends it to its base address; encoded, since it is used as is.
  EXPECT_FALSE(offered.url.starts_with("http"));
  // The folder is named by the first 16 hex digits of the program's digest, so a launcher with
  // other bytes gets another address and does not overwrite the one already offered.
  EXPECT_EQ(offered.url,
            "launcher/windows/" + offered.sha256.substr(0, 16) + "/VantirLauncher%20Setup.exe");
  EXPECT_EQ(folder.read("site/launcher/windows/" + offered.sha256.substr(0, 16) +
                        "/VantirLauncher Setup.exe"),
            "launcher program");

  // A later release for one platform keeps the launch path published before.
  options.platform.clear();
  options.launch.clear();
  options.launcher_file.reset();
  options.launcher_version.clear();
  options.version = "1.3.0";
  ASSERT_TRUE(publish_release(options).ok());
  const Manifest later = read_back(folder);
  EXPECT_EQ(later.version, "1.3.0");
  EXPECT_EQ(later.platforms.at("linux").launch, "game.bin");
  EXPECT_TRUE(later.platforms.at("windows").launcher.has_value());
}

// A next release keeps the site's copy of a file whose bytes did not change, and copies every
// file that did: other bytes of the same size, a new execute bit, a site copy cut short.
TEST(Publish, UnchangedFilesKeepTheirCopiesAndEveryChangeIsCopied) {
  TempFolder folder;
  folder.write("game/game.bin", "game");
  folder.write("game/same.dat", "same bytes");
  // Ten bytes, like the text that replaces it, so a comparison of sizes alone would miss the edit.
  folder.write("game/edited.dat", "old bytes!");
  folder.write("game/tool.sh", "echo");
  folder.write("game/damaged.dat", "intact");
  PublishOptions options = options_for(folder);
  options.launch = "game.bin";
  ASSERT_TRUE(publish_release(options).ok());
  // Returns the file's inode number. A file replaced by a new one gets another inode, so an equal
  // number before and after shows that the site's copy was left in place, which its content alone
  // could not tell.
  const auto inode = [&](const char* path) {
    struct stat info {};
    EXPECT_EQ(::stat((folder.path() / "site/linux" / path).c_str(), &info), 0) << path;
    return info.st_ino;
  };
  const auto same_before = inode("same.dat");

  folder.write("game/edited.dat", "new bytes!");
  // The bytes stay the same and just the mode changes. The file must still be published again,
  // since its exec flag and the mode of its copy depend on it.
  fs::permissions(folder.path() / "game/tool.sh", fs::perms(0755));
  // The source is untouched; the site's copy shrinks from 6 bytes to 3. Comparing the source with
  // the last manifest would not notice, so the copy itself has to be looked at.
  folder.write("site/linux/damaged.dat", "cut");
  options.version = "1.3.0";
  const auto summary = publish_release(options);
  ASSERT_TRUE(summary.ok()) << summary.error();
  // Of five files, edited.dat, tool.sh and damaged.dat are copied again.
  EXPECT_EQ(summary->files_kept, 2u);  // game.bin and same.dat
  EXPECT_EQ(inode("same.dat"), same_before);
  EXPECT_EQ(folder.read("site/linux/edited.dat"), "new bytes!");
  EXPECT_EQ(folder.read("site/linux/damaged.dat"), "intact");
  const Manifest manifest = read_back(folder);
  const PlatformBuild& build = manifest.platforms.at("linux");
  ASSERT_EQ(build.files.size(), 5u);
  for (const FileEntry& file : build.files) {
    EXPECT_EQ(file.sha256, test::sha256_of(folder.read("game/" + file.path))) << file.path;
    EXPECT_EQ(folder.read("site/linux/" + file.path), folder.read("game/" + file.path));
    // Being the launch program does not set the flag: game.bin has no execute bit and matches no
    // pattern, so it stays false.
    EXPECT_EQ(file.exec, file.path == "tool.sh") << file.path;
  }
}

TEST(Publish, MirrorsStayFromReleaseToReleaseUntilChanged) {
  TempFolder folder;
  folder.write("game/game.bin", "game");
  PublishOptions options = options_for(folder);
  options.launch = "game.bin";
  options.mirrors = {"https://cdn-a.example/vantir/", "http://cdn-b.example/v"};
  ASSERT_TRUE(publish_release(options).ok());
  EXPECT_EQ(read_back(folder).mirrors, options.mirrors);

  // An empty list means "as before", so the two addresses must come from the last manifest.
  options.mirrors.clear();
  options.version = "1.1";
  ASSERT_TRUE(publish_release(options).ok());
  EXPECT_EQ(read_back(folder).mirrors,
            (std::vector<std::string>{"https://cdn-a.example/vantir/", "http://cdn-b.example/v"}));

  options.mirrors = {"https://cdn-c.example/"};
  options.version = "1.2";
  ASSERT_TRUE(publish_release(options).ok());
  EXPECT_EQ(read_back(folder).mirrors, options.mirrors);

  options.mirrors.clear();
  // Needed because an empty list alone keeps the old mirrors; this flag is what tells removal
  // apart from saying nothing.
  options.clear_mirrors = true;
  options.version = "1.3";
  ASSERT_TRUE(publish_release(options).ok());
  EXPECT_TRUE(read_back(folder).mirrors.empty());
  // Without mirrors the key is left out of the JSON altogether, not written as an empty list.
  EXPECT_EQ(folder.read("site/manifest.json").find("mirrors"), std::string::npos);

  // An address the launcher would pass over is refused, and nothing is published.
  options.clear_mirrors = false;
  // A version not yet on the site, so each refusal below is due to the address. One version serves
  // all four attempts because none of them publishes.
  options.version = "1.4";
  const std::string before = folder.read("site/manifest.json");
  // In order: no scheme, a scheme other than http or https, no host, and a bare path.
  for (const char* bad : {"cdn.example/vantir/", "ftp://cdn.example/", "https:///x", "/vantir/"}) {
    options.mirrors = {bad};
    const auto published = publish_release(options);
    ASSERT_FALSE(published.ok()) << bad;
    EXPECT_EQ(published.error(), std::string("--mirror ") + bad +
                                     ": use a full http:// or https:// address of a folder");
  }
  EXPECT_EQ(folder.read("site/manifest.json"), before);
}

// Each case starts from a release that would publish, spoils one thing in the folder or the
// options, and expects an error that names it. The site must be left as it was.
TEST(Publish, RefusesWhatTheLauncherCouldNotInstallAndNamesIt) {
  struct Case {
    const char* name;
    std::function<void(TempFolder&, PublishOptions&)> prepare;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"link",
       [](TempFolder& f, PublishOptions&) {
         // The error expected is about the link itself, not about the file it points to.
         fs::create_symlink("/etc/passwd", f.path() / "game/data/passwd");
       },
       "data/passwd: it is a link"},
      {"invalid UTF-8 name",
       [](TempFolder& f, PublishOptions&) { f.write("game/bad\xFF.pck", ""); },
       "bad\xEF\xBF\xBD.pck: the name is not valid UTF-8"},
      {"backslash in a name", [](TempFolder& f, PublishOptions&) { f.write("game/a\\b.pck", ""); },
       "folder separator"},
      {"device name", [](TempFolder& f, PublishOptions&) { f.write("game/data/CON.txt", ""); },
       "cannot publish data/CON.txt: the launcher refuses this path"},
      {"name ending in a dot", [](TempFolder& f, PublishOptions&) { f.write("game/x.", ""); },
       "cannot publish x.: the launcher refuses this path"},
      {"launch not in the release",
       [](TempFolder&, PublishOptions& o) { o.launch = "missing.exe"; },
       "--launch missing.exe: no such file"},
      {"no launch and two programs",
       [](TempFolder& f, PublishOptions& o) {
         o.launch.clear();
         // This pattern matches every path, so game.bin, data/x.pck and the file added next are
         // all programs: three candidates, and publishing will not pick one.
         o.exec_globs = {"**"};
         f.write("game/second", "");
       },
       "name the game program with --launch: the release has 3 programs"},
      {"platform that is not a plain name",
       [](TempFolder&, PublishOptions& o) { o.platform = "../linux"; }, "--platform ../linux"},
      {"unreadable manifest in the site",
       [](TempFolder& f, PublishOptions&) { f.write("site/manifest.json", "{\"version\": 1}"); },
       "site/manifest.json: Failed to read JSON"},
      {"launcher without its version",
       [](TempFolder& f, PublishOptions& o) { o.launcher_file = f.path() / "game/game.bin"; },
       "--launcher and --launcher-version go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    folder.write("game/game.bin", "game");
    folder.write("game/data/x.pck", "x");
    PublishOptions options = options_for(folder);
    options.launch = "game.bin";
    c.prepare(folder, options);
    // Taken after prepare, because one case puts a manifest of its own into the site and that one
    // must survive the refusal too.
    const std::string manifest_before = folder.read("site/manifest.json");
    const auto published = publish_release(options);
    ASSERT_FALSE(published.ok());
    // A search and not an equality, since the expected texts are parts of the message.
    EXPECT_NE(published.error().find(c.message), std::string::npos) << published.error();
    EXPECT_EQ(folder.read("site/manifest.json"), manifest_before);
    // Refusal has to come before the first copy: a platform folder here would mean files were
    // published without a manifest that lists them.
    EXPECT_FALSE(fs::exists(folder.path() / "site/linux"));
  }
}

TEST(Publish, AVersionIsNumbersAndDotsWithAnOptionalSuffix) {
  // Leading zeros are allowed, as in 10.04.300. The first dash starts the suffix, which may hold
  // more dashes and even end in one, as in 1-A.b-. An empty number between dots, an empty suffix,
  // a trailing space, a plus sign and bytes outside ASCII are refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"1", true},           {"0.2.1", true},       {"10.04.300", true},
      {"1.4.2-beta.1", true}, {"2.0-rc-2", true},   {"1-A.b-", true},
      {"", false},           {"not a version!", false}, {"v1.2", false},
      {"1.", false},         {".1", false},         {"1..2", false},
      {"1.2-", false},       {"1.2 ", false},       {"1.2+build", false},
      {"1.2-\xC3\xA9", false}, {"1.2-a/b", false},  {"bench", false},
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(is_release_version(version), expected) << version;
  }
}

TEST(Publish, RefusesAVersionThatIsNoneOrIsAlreadyPublished) {
  TempFolder folder;
  folder.write("game/game.bin", "game");
  PublishOptions options = options_for(folder);
  options.launch = "game.bin";
  options.version = "not a version!";
  auto published = publish_release(options);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(),
            "--version \"not a version!\" is not a version: use numbers joined by dots, such as "
            "1.4.2, optionally followed by \"-\" and letters, digits, dots or dashes, such as "
            "1.4.2-beta.1");
  // The version is checked before anything is written, so not even the site folder is made.
  EXPECT_FALSE(fs::exists(folder.path() / "site"));

  options.version = "1.2.0";
  ASSERT_TRUE(publish_release(options).ok());
  const std::string before = folder.read("site/manifest.json");
  // With other content under the same version, the refusal must protect what is published: both
  // the manifest and the old program are checked afterwards.
  folder.write("game/game.bin", "changed game");
  published = publish_release(options);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(),
            "version 1.2.0 of linux is already published on this site; give the new release a "
            "version of its own");
  EXPECT_EQ(folder.read("site/manifest.json"), before);
  EXPECT_EQ(folder.read("site/linux/game.bin"), "game");
  // The same version of another platform is that platform's first build of it.
  options.platform = "windows";
  EXPECT_TRUE(publish_release(options).ok());
}

TEST(Publish, GlobsMatchNamesInAnyFolderOrWholePaths) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.sh", "run.sh", true},
      {"*.sh", "bin/tools/run.sh", true},
      {"*.sh", "run.sh.txt", false},
      {"bin/*", "bin/run", true},
      {"bin/*", "bin/sub/run", false},
      {"bin/**", "bin/sub/run", true},
      {"**/run", "run", true},
      {"**/run", "a/b/run", true},
      {"game?", "game1", true},
      {"a?b", "a/b", false},
      {"data/*.pck", "data/x.pck", true},
      {"data/*.pck", "other/data/x.pck", false},
      {"*", "anything/at/all", true},
      {"Game.exe", "game.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " on " << c.path;
  }
}

// A mistyped site path must not read as a site with nothing to remove.
TEST(Prune, AFolderThatIsNotASiteIsAnError) {
  TempFolder folder;
  folder.write("photos/a.jpg", "jpeg");
  fs::create_directories(folder.path() / "empty");
  // A folder that does not exist, one with nothing in it and one with unrelated files: all three
  // must give the same error.
  for (const char* name : {"missing", "empty", "photos"}) {
    const fs::path site = folder.path() / name;
    // The number of releases to keep is a valid one, so the error can come from the folder alone.
    const auto pruned = prune_site(site, 1);
    ASSERT_FALSE(pruned.ok()) << name;
    EXPECT_EQ(pruned.error(),
              site.string() + " is not a site: it holds neither manifest.json nor releases.json");
  }
  EXPECT_EQ(folder.read("photos/a.jpg"), "jpeg");
}

}  // namespace
}  // namespace vantir::tools

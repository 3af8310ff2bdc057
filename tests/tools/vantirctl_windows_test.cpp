// vantirctl.exe on Windows: a whole update run against a loopback server (install into a drive
// path, every file in place, the records written, nothing fetched the second time), and a
// release published by it and served by the site server, installed by it again.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/spawn.h"
#include "platform/temp_dir.h"
#include "support/test_folder.h"
#include "support/test_server.h"
#include "tools/serve.h"
#include "release/manifest.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

using test::sha256_of;

// Drives vantirctl.exe through a first install, a second run that has nothing left to download,
// and a publish whose site is then served and installed. The fixture keeps everything below one
// temporary folder and serves a handwritten manifest with three files; the publish test writes the
// same files to disk and lets the program make the manifest. Files are read and written in binary
// mode throughout, since text mode on Windows would translate line ends and the comparisons would
// no longer be byte for byte.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct GameFile {
  std::string path;
  std::string content;
};

class VantirctlOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    root_ = platform::temp_dir() / ("vantir-e2e-" + std::to_string(platform::process_id()));
    // Ids are reused, so a folder may be left from an earlier process. create_directories returns
    // false for a folder that already exists, which would fail the assertion below.
    fs::remove_all(root_);
    ASSERT_TRUE(fs::create_directories(root_));
    std::string big(300000, '\0');
    // i * 7 alone would repeat every 256 bytes. The slowly growing i / 251 shifts the pattern:
    // byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256. Blocks written in the wrong
    // place therefore show up as a difference.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    // The set covers a large binary file, a name with a space and a file of zero bytes.
    files_ = {{"bin/VantirOnline.exe", big},
              {"data/Big File.pck", std::string(70000, 'x')},
              {"data/empty.bin", ""}};
    std::string list;
    for (const auto& file : files_) {
      if (!list.empty()) list += ",";
      // Paths go into the JSON without escaping, so the names in files_ must not contain quotes or
      // backslashes.
      list += "{\"path\":\"" + file.path + "\",\"size\":" + std::to_string(file.content.size()) +
              ",\"sha256\":\"" + sha256_of(file.content) + "\"}";
      server_.set("/windows/" + file.path, test::Route{.body = file.content});
    }
    server_.set("/manifest.json",
                test::Route{.body = "{\"version\":\"0.2.1\",\"news\":[\"Fixed: a test.\"],"
                                    "\"platforms\":{\"windows\":{\"launch\":"
                                    "\"bin/VantirOnline.exe\",\"files\":[" +
                                    list + "]}}}",
                            .content_type = "application/json"});
  }
  void TearDown() override {
    std::error_code ignored;
    // Windows refuses to delete a file that is still open. The overload with an error code keeps
    // that from throwing out of the teardown.
    fs::remove_all(root_, ignored);
  }

  struct Run {
    int exit_code = -1;
    std::string last_line;
    std::string error;
  };
  Run update(std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    return vantirctl(std::move(args), server_.url("/"));
  }
  // The data folder is the same for each call in a test, so records carry over from one run to the
  // next. If the program can't be started, exit_code stays -1 and error holds the reason.
  Run vantirctl(std::vector<std::string> args, const std::string& base) {
    platform::SpawnOptions options;
    options.program = VANTIRCTL;
    options.args = std::move(args);
    options.extra_env = {{"VANTIR_LAUNCHER_BASE", base},
                         {"VANTIR_LAUNCHER_DATA", path_to_utf8(root_ / "data")}};
    const auto ran = platform::run_and_capture(options);
    Run run;
    if (!ran) {
      run.error = ran.error();
      return run;
    }
    run.exit_code = ran->exit_code;
    run.error = ran->standard_error;
    std::istringstream text(ran->standard_output);
    for (std::string line; std::getline(text, line);) {
      // getline removes only "\n", so a "\r\n" line end would leave a "\r" that breaks the exact
      // comparisons. Blank lines are passed over and don't replace last_line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) run.last_line = line;
    }
    return run;
  }

  fs::path root_;
  std::vector<GameFile> files_;
  test::TestServer server_;
};

TEST_F(VantirctlOnWindows, InstallsIntoADrivePathAndEndsReady) {
  const fs::path game = root_ / "Games" / "Vantir Online";
  const std::string game_text = path_to_utf8(game);
  ASSERT_EQ(game_text[1], ':');  // a C:\... path, as a player would give it

  Run run = update({"--install", game_text});
  EXPECT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(run.last_line, "Ready: Vantir Online 0.2.1 is ready.");
  for (const auto& file : files_) {
    EXPECT_TRUE(read(game / utf8_to_path(file.path)) == file.content) << file.path;
    // No partial download may remain beside a finished file.
    EXPECT_FALSE(fs::exists(game / utf8_to_path(file.path + ".part"))) << file.path;
  }
  // JSON writes each backslash as two, so the four in this literal stand for two in the file and
  // one in the path.
  EXPECT_NE(read(root_ / "data" / "install.json").find("\\\\Games\\\\Vantir Online"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "data" / "verified.json"));

  // The recorded folder is used from now on, and the cache spares every download.
  server_.clear_requests();
  run = update({});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.last_line, "Ready: Vantir Online 0.2.1 is ready.");
  EXPECT_EQ(server_.request_count(), 1u);
}

// Names outside the ANSI code page on the command line, as a player's folder may have them.
TEST_F(VantirctlOnWindows, PublishedReleaseIsServedAndInstalled) {
  // The folder names hold accented Latin and Greek letters, which no single Western or Greek code
  // page covers together; they reach the program as UTF-8 text.
  const fs::path game = root_ / utf8_to_path("release \u00e9t\u00e9");
  const fs::path site = root_ / utf8_to_path("site \u03a9");
  for (const auto& file : files_) {
    const fs::path target = game / utf8_to_path(file.path);
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << file.content;
  }
  // A file name outside the ANSI code page too: published and installed under that name.
  const GameFile greek{"data/\u03a9mega.txt", "omega"};
  std::ofstream(game / utf8_to_path(greek.path), std::ios::binary) << greek.content;
  // The news file ends its line with "\r\n"; the manifest is expected to carry the text without
  // either character.
  std::ofstream(root_ / "news.txt", std::ios::binary) << "Fixed: a test.\r\n";

  Run run =
      vantirctl({"publish", path_to_utf8(game), "--site", path_to_utf8(site), "--version", "0.3.0",
                 "--launch", "bin/VantirOnline.exe", "--news", path_to_utf8(root_ / "news.txt")},
                "");
  ASSERT_EQ(run.exit_code, 0) << run.error;

  // The manifest names the files with "/" under this platform, as the Linux one does.
  const auto manifest = parse_manifest(read(site / "manifest.json"));
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->version, "0.3.0");
  EXPECT_EQ(manifest->news, std::vector<std::string>{"Fixed: a test."});
  // Checked fatally because at() below throws when the key is missing.
  ASSERT_EQ(manifest->platforms.count("windows"), 1u);
  const PlatformBuild& build = manifest->platforms.at("windows");
  EXPECT_EQ(build.launch, "bin/VantirOnline.exe");
  std::vector<FileEntry> expected;
  for (const auto& file : files_) {
    expected.push_back(
        {.path = file.path, .size = file.content.size(), .sha256 = sha256_of(file.content)});
  }
  // Appending this entry last keeps the list in path order: "bin/" comes before "data/", "B"
  // before "e", and the first UTF-8 byte of the Greek letter, 0xCE, is above every ASCII
  // character. The published list is sorted by the same byte order, so the order in which the
  // publisher lists files doesn't matter.
  expected.push_back(
      {.path = greek.path, .size = greek.content.size(), .sha256 = sha256_of(greek.content)});
  std::vector<FileEntry> published = build.files;
  std::sort(published.begin(), published.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  EXPECT_EQ(published, expected);
  EXPECT_EQ(read(site / "windows" / utf8_to_path(greek.path)), greek.content);

  tools::ServeOptions options;
  options.site = site;
  // The server object has to stay alive until the update below has finished, as that run downloads
  // from it.
  auto server = tools::SiteServer::start(std::move(options));
  ASSERT_TRUE(server.ok()) << server.error();
  // Neither this folder nor its parent exists yet, so the install has to create both.
  const fs::path installed = root_ / utf8_to_path("Spiele f\u00fcr J\u00f6rg") / "Vantir Online";
  run = vantirctl({"update", "--install", path_to_utf8(installed)}, (*server)->url());
  EXPECT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(run.last_line, "Ready: Vantir Online 0.3.0 is ready.");
  for (const auto& file : files_) {
    EXPECT_TRUE(read(installed / utf8_to_path(file.path)) == file.content) << file.path;
  }
  EXPECT_EQ(read(installed / utf8_to_path(greek.path)), greek.content);
}

}  // namespace
}  // namespace vantir

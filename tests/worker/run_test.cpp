// Whole update runs against a loopback server, in fresh data and game folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "model/size_text.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/worker_wait.h"
#include "base/unicode.h"
#include "fetch/transfers.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "worker/update_fixture.h"
#include "worker/update_worker.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::GameFile;

// Runs the worker inside the test process against a loopback server. The data folder and the
// server live as long as one test, so a second run() finds the records, the log and the game files
// of the first, while the next test starts empty.
class WholeRun : public testing::Test {
 protected:
  // run_worker is given neither the server nor the data folder, so the environment has to name
  // both before the first run.
  WholeRun() {
    env_.set("VANTIR_LAUNCHER_BASE", server_.base())
        .set("VANTIR_LAUNCHER_DATA", data_.string())
        .clear("LOCALAPPDATA");
    server_.serve_build(platform_, manifest(), files_);
  }

  std::string manifest() const {
    return test::manifest_json(platform_, "0.2.1", "bin/game", files_);
  }

  // Each call starts from a new SharedState, so only what lies on disk carries over from one run
  // to the next. Without a choice the run depends on the recorded or the legacy folder.
  LauncherState run(std::optional<InstallChoice> choice = std::nullopt,
                    const RunOptions& options = {}) {
    SharedState state;
    run_worker(state, std::move(choice), options);
    return state.snapshot();
  }

  // Both shortcut flags are false, so these runs write no shortcuts and no launcher copy.
  InstallChoice choice_of(const fs::path& dir) { return InstallChoice{dir, false, false}; }

  // Adds up the requests for the paths in files_ since the server started, so tests compare totals
  // or differences. Requests for the manifest or for files a test adds are not counted.
  int file_requests() const {
    int total = 0;
    for (const auto& file : files_) total += server_.hits(platform_ + "/" + file.path);
    return total;
  }

  const std::string platform_{kPlatformName};
  // The sizes are 150000, 70000 and 14 bytes, 220014 in all, and the tests below repeat these
  // numbers. The fillers differ in their second argument.
  const std::vector<GameFile> files_{{"bin/game", test::filler(150000, 1)},
                                     {"data/pack.dat", test::filler(70000, 2)},
                                     {"readme.txt", "Vantir Online\n"}};
  test::TempFolder root_;
  const fs::path data_ = root_.path() / "data";
  test::UpdateServer server_;
  test::ScopedEnv env_;
};

TEST_F(WholeRun, FirstRunAsksForTheFolderAndWritesNothingButTheLog) {
  const LauncherState state = run();
  // 14 is the length of readme.txt with its line end.
  const uint64_t whole = 150000 + 70000 + 14;
  EXPECT_EQ(state.phase, Phase::ChooseInstallLocation);
  EXPECT_EQ(state.required_bytes, whole);
  EXPECT_EQ(state.status, "Vantir Online needs " + format_size(whole) + " of free space.");
  EXPECT_EQ(state.game_version, "0.2.1");
  EXPECT_EQ(state.patch_notes, (std::vector<std::string>{"First line", "Second line"}));
  std::vector<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(data_)) written.push_back(entry.path());
  // The order is certain although directory order usually is not: there is one entry per level,
  // and a folder comes before what it holds.
  EXPECT_EQ(written, (std::vector<fs::path>{data_ / "logs", data_ / "logs" / "launcher.log"}));
  EXPECT_EQ(file_requests(), 0);
}

TEST_F(WholeRun, TheLogTellsEachRunItsRequestsAndItsFailure) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  // One refusal that a retry gets past; in the next run, a file that is not there at all.
  server_.serve(platform_ + "/readme.txt", files_[2].content, {.fail_first = 1});
  // The choice is recorded by this run, so the second run below can go without one. Its 503 gives
  // the log a retry line and still ends in Ready.
  ASSERT_EQ(run(choice_of(game)).phase, Phase::Ready);
  // With the file gone the next run has to request it, and so meets the 404.
  fs::remove(game / "data" / "pack.dat");
  server_.serve(platform_ + "/data/pack.dat", "", 404);
  const LauncherState state = run();
  ASSERT_EQ(state.phase, Phase::Failed);

  // Both runs write to the same log, so one reading finds the lines of the successful run and of
  // the failed one. Only their presence is checked, not their order.
  std::ifstream in(data_ / "logs" / "launcher.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  const std::string files = server_.base() + platform_ + "/";
  // A loop over a braced list needs elements of one type, hence the std::string around the entries
  // that would otherwise be plain literals.
  for (const std::string& expected :
       {"run started: launcher " + std::string(kLauncherVersion) + " on " + platform_ +
            ", manifest " + server_.base() + "manifest.json",
        std::string("manifest: game 0.2.1"),
        "request " + files + "readme.txt?h=", std::string("status code 503; retrying in 1 s"),
        std::string("run ended after "), std::string("Ready: Vantir Online 0.2.1 is ready."),
        "request " + files + "data/pack.dat?h=", "Failed: " + state.status}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // The data folder is named only as "{data}", never by its path.
  EXPECT_EQ(log.find(data_.string()), std::string::npos) << log;
}

TEST_F(WholeRun, ALogThatCannotBeWrittenDoesNotStopTheRun) {
  // A folder cannot be created where a regular file has the name, so the log has nowhere to go.
  test::write_file(data_ / "logs", "a file where the log folder goes");
  const LauncherState state = run(choice_of(root_.path() / "game"));
  EXPECT_EQ(state.phase, Phase::Ready) << state.status;
}

TEST_F(WholeRun, InstallThenUpToDateThenRepairs) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  LauncherState state = run(choice_of(game));
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(state.status, "Vantir Online 0.2.1 is ready.");
  EXPECT_EQ(state.game_exe, game / "bin" / "game");
  EXPECT_EQ(state.total_bytes, 150000u + 70000u + 14u);
  EXPECT_EQ(state.downloaded_bytes, state.total_bytes);
  for (const auto& file : files_) EXPECT_EQ(test::read_file(game / file.path), file.content);
  EXPECT_EQ(load_install_config(data_), game);
  EXPECT_TRUE(fs::exists(data_ / "verified.json"));
  // Both shortcut choices clear: no launcher copy either.
  EXPECT_FALSE(fs::exists(game / "VantirLauncher"));
  // One request for each of the three files. The later steps build on this running total.
  EXPECT_EQ(file_requests(), 3);

  // Up to date: nothing fetched, the download phase never starts.
  state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  // The total counts what this run has to fetch, not the size of the game, so it stays at zero
  // when nothing is missing.
  EXPECT_EQ(state.total_bytes, 0u);
  EXPECT_EQ(state.downloaded_bytes, 0u);
  EXPECT_EQ(file_requests(), 3);

  // A damaged file is fetched again.
  test::write_file(game / "data/pack.dat", "broken");
  state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  // Only the damaged file counts towards the total: 70000 bytes, and one request more than before,
  // 3 + 1 = 4.
  EXPECT_EQ(state.total_bytes, 70000u);
  EXPECT_EQ(test::read_file(game / "data/pack.dat"), files_[1].content);
  EXPECT_EQ(file_requests(), 4);

  // A touched file is hashed again (the cache learns its new time) but not fetched.
  const auto touched = fs::last_write_time(game / "readme.txt") - std::chrono::hours(30);
  // Thirty hours back is far beyond any rounding of file times, so the cached time no longer
  // matches while the content is still right.
  fs::last_write_time(game / "readme.txt", touched);
  state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(file_requests(), 4);
  const auto cache = load_verified_cache(data_);
  // Stops the test here if the entry is missing, since at() below would throw.
  ASSERT_TRUE(cache.files.count("readme.txt"));
  EXPECT_EQ(cache.files.at("readme.txt").modified, modified_seconds(game / "readme.txt"));
}

// Goes through three releases in one game folder: 1.0.0 with two extra files, 1.0.1 that fails
// half-way, and 1.0.3 without any extras. Files go only once a release is completely in place, and
// only those a release once listed.
TEST_F(WholeRun, FilesANewReleaseNoLongerListsGoAndThePlayersStay) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  const auto publish = [&](const std::string& version, const std::vector<GameFile>& files) {
    server_.serve_build(platform_, test::manifest_json(platform_, version, "bin/game", files),
                        files);
  };
  const GameFile tex5{"data/tex5.txt", "texture five"};
  const GameFile notes{"old/notes/readme.txt", "old notes"};
  std::vector<GameFile> first = files_;
  first.push_back(tex5);
  first.push_back(notes);
  publish("1.0.0", first);
  ASSERT_EQ(run(choice_of(game)).phase, Phase::Ready);
  // One of the player's files lies in a folder the game goes on using, the other in a folder whose
  // listed files all go. Neither was ever in a manifest.
  test::write_file(game / "data" / "mine.txt", "the player's own");
  test::write_file(game / "old" / "keep.sav", "a save beside a dropped file");

  // A release whose run fails half-way: one of its new files is in place, one never came.
  const GameFile placed{"new/placed.dat", "placed"};
  const GameFile missing{"new/missing.dat", "missing"};
  std::vector<GameFile> unfinished = files_;
  unfinished.push_back(placed);
  unfinished.push_back(missing);
  publish("1.0.1", unfinished);
  // Refused late, so the other new file is in place before the run ends (under a sanitizer
  // too).
  server_.serve(platform_ + "/" + missing.path, "gone",
                test::Route{.status = 404, .delay = std::chrono::seconds(2)});
  // The failed run must leave the files of 1.0.0 alone, as the old release may be all the player
  // has.
  ASSERT_EQ(run().phase, Phase::Failed);
  ASSERT_EQ(test::read_file(game / placed.path), placed.content);
  // Nothing goes while the new release is not in place.
  EXPECT_TRUE(fs::exists(game / tex5.path));

  publish("1.0.3", files_);
  const LauncherState state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  for (const auto& file : files_) EXPECT_EQ(test::read_file(game / file.path), file.content);
  // tex5 and notes come from a finished release, placed from one that never finished. The last
  // must go too, or failed updates would leave files behind for good.
  for (const GameFile& gone : {tex5, notes, placed}) {
    EXPECT_FALSE(fs::exists(game / gone.path)) << gone.path;
  }
  EXPECT_FALSE(fs::exists(game / "new"));  // emptied, so gone
  // "old" itself stays because the player's save is in it, whereas "old/notes" and "new" have
  // nothing left in them.
  EXPECT_FALSE(fs::exists(game / "old" / "notes"));
  EXPECT_EQ(test::read_file(game / "data" / "mine.txt"), "the player's own");
  EXPECT_EQ(test::read_file(game / "old" / "keep.sav"), "a save beside a dropped file");
  EXPECT_FALSE(fs::exists(data_ / "pending_files.json"));

  std::ifstream in(data_ / "logs" / "launcher.log");
  std::stringstream log;
  log << in.rdbuf();
  for (const GameFile& gone : {tex5, notes, placed}) {
    EXPECT_NE(log.str().find("removed " + gone.path + ": the release no longer lists it"),
              std::string::npos)
        << gone.path;
  }
  // The log covers all three runs, so this also rules out a removal in the earlier two.
  EXPECT_EQ(log.str().find("removed data/mine.txt"), std::string::npos);
}

TEST_F(WholeRun, ARepairSaysWhatItMendedAndTheLogNamesIt) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  LauncherState state = run(choice_of(game));
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(state.kind, RunKind::Install);
  // The same call without a choice counts as an update, even though there is nothing to fetch.
  EXPECT_EQ(run().kind, RunKind::Update);

  // Damaged in place, size and time kept: only a repair's hashing finds it.
  const auto damage = [&](const GameFile& file) {
    // The time is read before the write and put back after it, so size and time still match what
    // the verified cache holds and an ordinary run would see no change.
    const fs::path path = game / file.path;
    const auto time = fs::last_write_time(path);
    std::string bytes = file.content;
    // XOR with a value other than zero always changes the byte: the "V" of readme.txt, 0x56,
    // becomes 0x0C. The length stays the same.
    bytes[0] = static_cast<char>(bytes[0] ^ 0x5A);
    test::write_file(path, bytes);
    fs::last_write_time(path, time);
  };
  struct Case {
    std::vector<GameFile> damaged;
    std::string status;
  };
  // The cases share one game folder, and each repair has to leave it whole. The last case relies
  // on that, as it expects nothing to mend.
  const Case cases[] = {
      {{files_[1], files_[2]}, "Repaired 2 files. Vantir Online 0.2.1 is ready."},
      {{files_[0]}, "Repaired 1 file. Vantir Online 0.2.1 is ready."},
      {{}, "Every file is intact. Vantir Online 0.2.1 is ready."},
  };
  RunOptions repair;
  repair.repair = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The log is appended to across runs, so without this a file repaired in an earlier case would
    // seem to be named in this one.
    fs::remove_all(data_ / "logs");
    for (const GameFile& file : c.damaged) damage(file);
    state = run(std::nullopt, repair);
    ASSERT_EQ(state.phase, Phase::Ready) << state.status;
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.kind, RunKind::Repair);
    std::ifstream in(data_ / "logs" / "launcher.log");
    std::stringstream log;
    log << in.rdbuf();
    for (const GameFile& file : files_) {
      // Checked for every file and in both directions: a damaged file must be named and an intact
      // one must not. The status text cannot match, since it begins with a capital "Repaired".
      const bool named = log.str().find("repaired " + file.path) != std::string::npos;
      const bool damaged = std::any_of(c.damaged.begin(), c.damaged.end(),
                                       [&](const GameFile& d) { return d.path == file.path; });
      EXPECT_EQ(named, damaged) << file.path;
      EXPECT_EQ(test::read_file(game / file.path), file.content);
    }
  }
}

TEST_F(WholeRun, AdoptsTheLegacyGameFolder) {
  // An empty folder is enough to be adopted. The run then fills it and records it as if the player
  // had chosen it.
  fs::create_directories(data_ / "game");
  const LauncherState state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(state.game_exe, data_ / "game" / "bin" / "game");
  EXPECT_EQ(load_install_config(data_), data_ / "game");
  EXPECT_EQ(test::read_file(data_ / "game" / "readme.txt"), files_[2].content);
}

TEST_F(WholeRun, AsksAgainWhenTheRecordedFolderIsGone) {
  fs::create_directories(data_ / "game");
  // A legacy folder is there as well, but a record that can be read comes first: the run asks
  // again and does not quietly install somewhere else.
  ASSERT_TRUE(save_install_config(data_, root_.path() / "gone"));
  EXPECT_EQ(run().phase, Phase::ChooseInstallLocation);
  EXPECT_EQ(file_requests(), 0);

  // A record that does not parse counts as missing: the legacy folder is adopted.
  test::write_file(data_ / "install.json", "{not json");
  EXPECT_EQ(run().phase, Phase::Ready);
}

TEST_F(WholeRun, FailuresEndTheRunWithTheirTexts) {
  const std::vector<GameFile> escaping{{"../outside.txt", "x"}};
  enum Choice { kNone, kGoodFolder, kFileAsFolder };
  struct Case {
    const char* name;
    std::string base;  // empty: the fixture's server
    // Empty means the fixture's good manifest is served, so the failure comes from somewhere else
    // in the case.
    std::optional<std::pair<std::string, int>> manifest;
    Choice choice;
    std::string prefix;
    // True if the run fails after it has taken the version and the patch notes from the manifest,
    // so the player still sees them.
    bool keeps_version;
    bool bad_launch = false;  // found after the news, before the choice is carried out
  };
  const std::vector<Case> cases = {
      {"server down", test::closed_base(), std::nullopt, kGoodFolder,
       "Cannot reach the update server: ", false},
      {"manifest 404", "", std::pair{std::string("gone"), 404}, kGoodFolder,
       "Cannot reach the update server: ", false},
      {"invalid JSON", "", std::pair{std::string("{\"version\": "), 200}, kGoodFolder,
       "Bad update information: Failed to read JSON: ", false},
      {"no build", "", std::pair{test::manifest_json("amiga", "0.2.1", "game", files_), 200},
       kGoodFolder, "No game build for " + platform_ + " yet.", false},
      {"unsafe launch", "",
       std::pair{test::manifest_json(platform_, "0.2.1", "../../usr/bin/env", files_), 200},
       kGoodFolder, "Unsafe path in update: ../../usr/bin/env", true, true},
      {"absolute launch", "",
       std::pair{test::manifest_json(platform_, "0.2.1", "/usr/bin/env", files_), 200}, kGoodFolder,
       "Unsafe path in update: /usr/bin/env", true, true},
      {"unsafe file", "", std::pair{test::manifest_json(platform_, "0.2.1", "game", escaping), 200},
       kGoodFolder, "Unsafe path in update: ../outside.txt", true},
      {"folder cannot be made", "", std::nullopt, kFileAsFolder, "cannot create ", true},
  };
  // A regular file used as a parent folder, so that "a-file/game" cannot be created, whatever the
  // user's rights.
  test::write_file(root_.path() / "a-file", "x");
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_.path() / ("data-" + std::to_string(++number));
    // The extra level gives "../outside.txt" a place to land inside the test's root: from
    // game-7/nested it would be game-7/outside.txt, which is checked below.
    const fs::path game = root_.path() / ("game-" + std::to_string(number)) / "nested";
    test::UpdateServer server;
    test::ScopedEnv env;
    env.set("VANTIR_LAUNCHER_BASE", c.base.empty() ? server.base() : c.base)
        .set("VANTIR_LAUNCHER_DATA", data.string());
    server.serve_build(platform_, manifest(), files_);
    // Has to follow serve_build, which puts up the good manifest that this one replaces.
    if (c.manifest) server.serve("manifest.json", c.manifest->first, c.manifest->second);

    const LauncherState state =
        run(choice_of(c.choice == kGoodFolder ? game : root_.path() / "a-file" / "game"));
    EXPECT_EQ(state.phase, Phase::Failed);
    // rfind with start 0 can match only at the beginning, so this tests the prefix. The rest of a
    // text may hold details from the system or a library.
    EXPECT_EQ(state.status.rfind(c.prefix, 0), 0u) << state.status;
    EXPECT_EQ(state.game_version, c.keeps_version ? "0.2.1" : "");
    EXPECT_EQ(state.patch_notes.empty(), !c.keeps_version);
    EXPECT_FALSE(fs::exists(root_.path() / "outside.txt"));
    EXPECT_FALSE(fs::exists(root_.path() / ("game-" + std::to_string(number)) / "outside.txt"));
    // Failures before the choice is carried out leave no folder and no record behind.
    EXPECT_EQ(fs::exists(data / "install.json"),
              c.keeps_version && c.choice == kGoodFolder && !c.bad_launch);
  }
}

// The manifest still describes 0.2.1 while the server already sends the new pack.dat, so the
// download does not match its hash. The run then reads the manifest again: a changed one is
// installed, an unchanged one ends the run with a text that names the server's copy.
TEST_F(WholeRun, AReleasePublishedDuringTheDownloadIsReadAgainAndInstalled) {
  // A site without objects: the plain path changes as soon as the next release is published,
  // here between the manifest and the file's request.
  const std::vector<GameFile> next{files_[0], {"data/pack.dat", test::filler(70000, 9)}, files_[2]};
  const std::string next_manifest = test::manifest_json(platform_, "0.2.2", "bin/game", next);
  struct Case {
    const char* name;
    bool manifest_changes;  // false: a server whose file never matches its own manifest
    Phase phase;
    std::string status;
    // With a new manifest the file is asked for twice, once under each release. With the same
    // manifest a second download could not turn out differently, so one request is all.
    int pack_requests;  // the same manifest read again fetches nothing again
  };
  const fs::path game = root_.path() / "game";
  const Case cases[] = {
      {"published", true, Phase::Ready, "Vantir Online 0.2.2 is ready.", 2},
      {"server inconsistent", false, Phase::Failed,
       server_copy_differs_text(path_to_utf8(game / "data/pack.dat")), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go, so each case is a first install and really has to download pack.dat.
    fs::remove_all(data_);
    fs::remove_all(game);
    server_.serve_build(platform_, manifest(), files_);
    // Served after serve_build, which has just put the old file at this path.
    server_.serve(platform_ + "/data/pack.dat", next[1].content);
    RunOptions options;
    // Uses the status line as a signal from inside the run: the first manifest has been read by
    // then, so swapping it now makes the next reading differ.
    options.on_status = [&](const std::string& line) {
      if (c.manifest_changes && line == "Downloading data/pack.dat\u2026") {
        server_.serve("manifest.json", next_manifest);
      }
    };
    // The server counts across both cases, so only the difference belongs to this run.
    const int pack_before = server_.hits(platform_ + "/data/pack.dat");
    SharedState state;
    run_worker(state, choice_of(game), options);
    const LauncherState end = state.snapshot();
    EXPECT_EQ(server_.hits(platform_ + "/data/pack.dat") - pack_before, c.pack_requests);
    EXPECT_EQ(end.phase, c.phase);
    EXPECT_EQ(end.status, c.status);
    // Nothing blames the player's disk for what the server did.
    EXPECT_EQ(end.status.find("damaged"), std::string::npos);
    if (c.phase == Phase::Ready) {
      for (const auto& file : next) EXPECT_EQ(test::read_file(game / file.path), file.content);
    }
  }
}

#ifndef _WIN32
// A loopback listener that takes one connection, reads the request and hangs up without a word.
class HangUp {
 public:
  HangUp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname uses this both as input and output: it must hold the buffer's size before the
    // call.
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // bind was given port 0, which lets the system pick a free one. This call fetches the port it
    // picked.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    port_ = ntohs(address.sin_port);
    // The descriptor is captured by value, so the thread never touches the object's members.
    thread_ = std::thread([fd = fd_] {
      const int peer = ::accept(fd, nullptr, nullptr);
      if (peer < 0) return;
      // The request is read before closing, because closing a TCP socket with unread data resets
      // the connection rather than ending it in the normal way.
      char request[4096];
      (void)!::read(peer, request, sizeof request);
      ::close(peer);
    });
  }
  ~HangUp() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait in accept
    // Joined before the descriptor is closed, so its number cannot be given to another file while
    // the thread may still use it.
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};
#endif

// A server that is down, silent or answering nonsense leaves an installed game playable from the
// kept manifest. A 404 is a real answer and fails the run, as does a damaged file, which only the
// server could replace.
TEST_F(WholeRun, WhenTheServerGivesNoManifestOffersTheKeptReleaseWhileItsFilesAreIntact) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  ASSERT_EQ(run(choice_of(game)).phase, Phase::Ready);
  // The manifest is kept byte for byte as it was served, so a later offline run can read the same
  // release from it.
  EXPECT_EQ(test::read_file(data_ / "kept_manifest.json"), manifest());
  const int fetched = file_requests();
  RunOptions options;
  // Limits the wait for the manifest, or the server that delays its answer by an hour would hold
  // up the test.
  options.manifest_wait = std::chrono::milliseconds(300);

  struct Case {
    const char* name;
    std::string base;  // empty: the fixture's server, answering the manifest with `route`
    test::Route route;
    bool damage_a_file = false;
    // Empty: the kept release is offered; else the start of the failure.
    std::string fails_with{};
  };
  const std::string plain = server_.base();
  // The fixture's plain HTTP server spoken to over TLS: the handshake fails.
  const std::string tls = "https" + plain.substr(4);
  const std::string portal =
      "<!DOCTYPE html><html><body><form>Sign in to use the Wi-Fi</form></body></html>";
  std::vector<Case> cases = {
      {"connection refused", test::closed_base(), {}},
      {"a server that never answers", "", {.delay = std::chrono::hours(1)}},
      {"a body cut short", "", {.body = manifest(), .close_after = 40}},
      {"503", "", {.body = "down for maintenance", .status = 503}},
      {"500", "", {.body = "oops", .status = 500}},
      {"a captive portal's page", "", {.body = portal, .content_type = "text/html"}},
      {"a TLS failure", tls, {}},
      {"404", "", {.body = "gone", .status = 404}, false, "Cannot reach the update server: "},
      // Last: the damage stays.
      {"a kept file damaged",
       test::closed_base(),
       {},
       true,
       "Vantir Online 0.2.1 is damaged (data/pack.dat) and only the update server can repair "
       "it. Cannot reach the update server: Connection Failed: "},
  };
#ifndef _WIN32
  HangUp hang_up;
  // Inserted near the front rather than appended, because the case that damages a file has to
  // remain the last.
  cases.insert(cases.begin() + 1, Case{"an empty reply", hang_up.base(), {}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("VANTIR_LAUNCHER_BASE", c.base.empty() ? plain : c.base);
    // Also done for cases with an address of their own, where it has no effect because nobody asks
    // this server for the manifest.
    server_.serve("manifest.json", c.route.body, c.route);
    if (c.damage_a_file) test::write_file(game / "data/pack.dat", "broken");

    const LauncherState state = run(std::nullopt, options);
    if (!c.fails_with.empty()) {
      EXPECT_EQ(state.phase, Phase::Failed);
      // The end of the text comes from the network library and differs between systems, so only
      // the start is compared.
      EXPECT_EQ(state.status.rfind(c.fails_with, 0), 0u) << state.status;
      // A damaged game still shows what is installed.
      EXPECT_EQ(state.game_version, c.damage_a_file ? "0.2.1" : "");
      EXPECT_EQ(state.patch_notes.empty(), !c.damage_a_file);
      EXPECT_EQ(state.notice, "");
      EXPECT_FALSE(state.offline);
      continue;
    }
    ASSERT_EQ(state.phase, Phase::Ready) << state.status;
    EXPECT_EQ(state.status, "Vantir Online 0.2.1 is ready.");
    // The status reads as after a normal run. The notice and the offline flag are what tell the
    // player that no check took place.
    EXPECT_EQ(state.notice,
              "Could not check for updates; you can play the version you have (0.2.1).");
    EXPECT_EQ(state.game_version, "0.2.1");
    EXPECT_EQ(state.patch_notes, (std::vector<std::string>{"First line", "Second line"}));
    EXPECT_EQ(state.game_exe, game / "bin" / "game");
    EXPECT_TRUE(state.offline);
  }
  // No game file was requested in any case, not even the damaged one.
  EXPECT_EQ(file_requests(), fetched);
}

TEST(StartWorker, RemovesTheSetAsideLauncherAndReportsFailureFromTheThread) {
  test::ScopedEnv env;
  env.set("VANTIR_LAUNCHER_BASE", test::closed_base());
  auto running = platform::running_executable();
  ASSERT_TRUE(running);
  // Swaps the extension of the running test program, so "launcher.exe" gives "launcher.old" beside
  // it; a name without an extension just gains ".old".
  const fs::path old_launcher = fs::path(*running).replace_extension("old");
  test::write_file(old_launcher, "previous launcher");

  auto state = std::make_shared<SharedState>();
  start_worker(state, std::nullopt);
  // Checked before waiting for the worker, so the removal has to be finished when start_worker
  // returns and not some time later on the thread.
  EXPECT_FALSE(fs::exists(old_launcher));
  // The phase is final only once the thread has ended; a snapshot taken earlier could show a run
  // still under way.
  ASSERT_TRUE(test::wait_for_workers(state));
  const LauncherState final_state = state->snapshot();
  EXPECT_EQ(final_state.phase, Phase::Failed);
  EXPECT_EQ(final_state.status.rfind("Cannot reach the update server: ", 0), 0u);
}

// U+3000 and U+00A0 lie outside ASCII, so a trim that knows only ASCII spaces would leave them in
// the path. The space inside "Vantir Online" has to stay. The two flags differ so that a mix-up
// between them would show.
TEST(MakeInstallChoice, TrimsUnicodeWhiteSpaceOnly) {
  const InstallChoice choice =
      make_install_choice("\u3000 \t/games/Vantir Online \u00A0\n", true, false);
  EXPECT_EQ(choice.game_dir, fs::path("/games/Vantir Online"));
  EXPECT_TRUE(choice.desktop_shortcut);
  EXPECT_FALSE(choice.start_menu_shortcut);
}

}  // namespace
}  // namespace vantir

// Links, FIFOs, sockets and devices planted at the names an install run writes: the run replaces
// them or stops with a clear text, and nothing outside the game and shortcut folders changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "release/manifest.h"
#include "worker/probe_run.h"

#ifndef _WIN32
namespace vantir {
namespace {

namespace fs = std::filesystem;

// Pairs a file's bytes with its lstat mode, so that two readings taken around a run show whether
// the run wrote to the file, changed its permissions or put another kind of entry in its place.
// The type bits are part of st_mode.
struct Stamp {
  std::string content;
  mode_t mode = 0;
  bool operator==(const Stamp&) const = default;
};

// lstat describes the entry itself, so a link put where the file was shows as a link in the mode
// even if it leads to the same bytes.
Stamp stamp(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return {test::read_file(file), st.st_mode};
}

// bind creates the socket's entry in the folder, and that entry stays after close, which leaves a
// dead socket at the name. The function returns void because the ASSERT macros leave by a plain
// return.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, since strcpy also writes the terminating zero into sun_path. The limit covers
  // the whole path, so a deep temporary folder can reach it.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

class PlantedEntries : public testing::Test {
 protected:
  PlantedEntries() {
    server_.serve_build(platform_, test::manifest_json(platform_, "0.2.1", "bin/game", files_),
                        files_);
    test::install_probe(running_);
    test::write_file(victim_, "keep");
    fs::permissions(victim_, fs::perms(0644));
    // Holds what bin/game should hold, so verification finds a link to it good.
    test::write_file(game_copy_, files_[0].content);
    // No execute bit: bin/game must end up executable, and a run that set the bit through a
    // planted link would change this file's mode and fail the stamp check.
    fs::permissions(game_copy_, fs::perms(0644));
  }

  const std::string platform_{kPlatformName};
  // One file is executable, one lies in a subfolder and one is empty. A FIFO or /dev/zero also
  // reports size 0, so a size check alone would take either for a good empty.txt.
  const std::vector<test::GameFile> files_{{"bin/game", "#!/bin/sh\nexit 0\n", true},
                                           {"data/pack.dat", test::filler(70000, 3)},
                                           {"empty.txt", ""}};
  test::TempFolder root_;
  const fs::path running_ = root_.path() / "downloads" / "VantirLauncher";
  const fs::path outside_ = root_.path() / "outside";
  const fs::path victim_ = outside_ / "victim";
  const fs::path game_copy_ = outside_ / "game-copy";
  test::UpdateServer server_;
};

TEST_F(PlantedEntries, AreReplacedOrFollowedOnlyAsFolders) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game, const fs::path& desktop, const fs::path& menu)> plant;
  };
  const fs::path victim = victim_;
  const fs::path game_copy = game_copy_;
  const fs::path player_data = outside_ / "player-data";
  // The folder link has to stay last, because the checks after the loop look into the folder of
  // the last case run.
  const std::vector<Case> cases = {
      {"link at the part name",
       [&](auto& game, auto&, auto&) { fs::create_symlink(victim, game / "data" / "pack.part"); }},
      {"link at the launcher copy",
       [&](auto& game, auto&, auto&) { fs::create_symlink(victim, game / "VantirLauncher"); }},
      {"link at the icon",
       [&](auto& game, auto&, auto&) { fs::create_symlink(victim, game / "VantirLauncher.png"); }},
      {"links at the desktop entries",
       [&](auto&, auto& desktop, auto& menu) {
         fs::create_symlink(victim, desktop / "Vantir Online.desktop");
         fs::create_symlink(victim, menu / "Vantir Online.desktop");
       }},
      {"link at an exec file, to a good copy without execute permission",
       [&](auto& game, auto&, auto&) { fs::create_symlink(game_copy, game / "bin" / "game"); }},
      {"link at an exec file's part name",
       [&](auto& game, auto&, auto&) { fs::create_symlink(victim, game / "bin" / "game.part"); }},
      {"link to an endless device at an empty file",
       [&](auto& game, auto&, auto&) { fs::create_symlink("/dev/zero", game / "empty.txt"); }},
      {"FIFO at an empty file",
       [&](auto& game, auto&, auto&) {
         // Opening a FIFO for reading waits for a writer, so a run that hashed this name without
         // looking at its type would hang here instead of failing.
         ASSERT_EQ(::mkfifo((game / "empty.txt").c_str(), 0644), 0);
       }},
      {"FIFO at the part name",
       [&](auto& game, auto&, auto&) {
         // Opening a FIFO for writing waits for a reader in the same way, so the part file cannot
         // simply be opened over what is there.
         ASSERT_EQ(::mkfifo((game / "data" / "pack.part").c_str(), 0644), 0);
       }},
      {"FIFO at the launcher copy",
       [&](auto& game, auto&, auto&) {
         ASSERT_EQ(::mkfifo((game / "VantirLauncher").c_str(), 0644), 0);
       }},
      {"socket at a game file", [&](auto& game, auto&, auto&) { make_socket(game / "empty.txt"); }},
      {"device at a game file",
       [&](auto& game, auto&, auto&) {
         // The null device's numbers; only root may make device files.
         if (::mknod((game / "empty.txt").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
           ::mkfifo((game / "empty.txt").c_str(), 0644);
         }
       }},
      {"link to a folder the player made",
       [&](auto& game, auto&, auto&) {
         fs::create_directories(player_data);
         fs::create_directory_symlink(player_data, game / "data");
       }},
  };

  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, case-1, case-2 and so on, keeps the entries and records of one case from
    // reaching the next.
    const fs::path folder = root_.path() / ("case-" + std::to_string(++number));
    const fs::path game = folder / "Vantir Online";
    const fs::path desktop = folder / "desktop";
    const fs::path menu = folder / "menu";
    for (const auto& made : {game / "bin", desktop, menu}) fs::create_directories(made);
    // The folder link is planted at "data" itself, and creating it would fail if a real folder
    // already stood there. The case is recognised by its name, so both strings must change
    // together.
    if (std::string_view(c.name) != "link to a folder the player made") {
      fs::create_directories(game / "data");
    }
    c.plant(game, desktop, menu);
    // Taken after planting and before the run, so a difference can only come from the run.
    const Stamp victim_before = stamp(victim_);
    const Stamp copy_before = stamp(game_copy_);

    // "--shortcuts" turns on both shortcut choices. Without it the launcher copy and the desktop
    // entries would not be written and their planted links would go untested.
    const auto result =
        test::run_probe(running_, {"run", "--install", game.string(), "--shortcuts"},
                        {{"VANTIR_LAUNCHER_BASE", server_.base()},
                         {"VANTIR_LAUNCHER_DATA", (folder / "data").string()},
                         {"VANTIR_DESKTOP_DIR", desktop.string()},
                         {"VANTIR_START_MENU_DIR", menu.string()}});
    EXPECT_EQ(result.lines[0], "Ready") << result.lines[1];
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(stamp(victim_), victim_before);
    EXPECT_EQ(stamp(game_copy_), copy_before);

    // Every name the run writes now holds a regular file of its own.
    for (const auto& file : files_) {
      // symlink_status does not follow the last part of the path, so a link to a regular file
      // fails here. Folders on the way are followed, which is why pack.dat passes in the folder
      // link case.
      const fs::path path = game / file.path;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << file.path;
      EXPECT_EQ(test::read_file(path), file.content) << file.path;
    }
    EXPECT_NE(fs::status(game / "bin" / "game").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    for (const fs::path& written :
         {game / "VantirLauncher", game / "VantirLauncher.png", desktop / "Vantir Online.desktop",
          menu / "Vantir Online.desktop"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << written;
    }
    EXPECT_EQ(test::read_file(game / "VantirLauncher"), test::read_file(running_));
    // Asked through symlink_status so that a leftover link counts even if its target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "data" / "pack.part")));
  }
  // The folder link was followed, as it always was.
  EXPECT_TRUE(
      fs::is_symlink(root_.path() / ("case-" + std::to_string(number)) / "Vantir Online" / "data"));
  // The download went through the link into the player's own folder, the one place outside the
  // game folder where a run may write here.
  EXPECT_EQ(test::read_file(player_data / "pack.dat"), files_[1].content);
}

}  // namespace
}  // namespace vantir
#endif

/*
 * Tests the check of an install folder typed by the user, from pure path text up to real folders.
 * The PathRules tests pass the platform as an argument and replace the disk with a set of names,
 * so Windows paths can be tried on Linux. The InstallCheck tests call check_install_folder() on a
 * temporary tree and compare its error, warning and free-space fields. They also make sure that
 * its write probe leaves nothing behind and doesn't follow links.
 */
#include "ui/install_check.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "model/size_text.h"
#include "support/scoped_env.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotEmpty = "This folder is not empty: the game's files will be added to it.";

TEST(PathRules, FullPathsOfBothPlatforms) {
  struct Case {
    const char* text;
    bool windows;
    bool posix;
  };
  // A Windows path is full with a drive letter, a colon and a separator of either kind, or with
  // both a server and a share. "D:Games" fails because it depends on the current folder of that
  // drive, and "1:\\Games" because a digit is no drive letter. A POSIX path only needs its leading
  // slash.
  const Case cases[] = {
      {"", false, false},
      {"D:\\Games\\Vantir Online", true, false},
      {"d:/Games", true, false},
      {"D:\\", true, false},
      {"D:Games", false, false},
      {"D:", false, false},
      {"\\Games", false, false},
      {"/home/ada/Games", false, true},
      {"\\\\server\\share\\Games", true, false},
      {"\\\\server\\share", true, false},
      {"\\\\server", false, false},
      {"\\\\server\\", false, false},
      {"\\\\?\\C:\\Games", true, false},
      {"\\\\.\\PhysicalDrive0", true, false},
      {"\\\\?\\", false, false},
      {"Games\\Vantir", false, false},
      {"../Games", false, false},
      {"1:\\Games", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_full_path(c.text, PathRules::Windows), c.windows) << c.text;
    EXPECT_EQ(is_full_path(c.text, PathRules::Posix), c.posix) << c.text;
  }
  // A NUL would cut the path short at the system call.
  EXPECT_FALSE(is_full_path(std::string("/tmp\0/x", 7), PathRules::Posix));
}

TEST(PathRules, ParentsEndAtTheRoot) {
  using Chain = std::vector<std::string>;
  // The first entry is the text exactly as given. Its parents are tidied: cutting "Games/" off
  // also drops the doubled slash, which gives "/home/ada" and not "/home/ada/".
  EXPECT_EQ(folder_and_parents("/home/ada//Games/", PathRules::Posix),
            (Chain{"/home/ada//Games/", "/home/ada", "/home", "/"}));
  EXPECT_EQ(folder_and_parents("/", PathRules::Posix), (Chain{"/"}));
  EXPECT_EQ(folder_and_parents("a/b", PathRules::Posix), (Chain{"a/b", "a"}));
  EXPECT_EQ(folder_and_parents("", PathRules::Posix), Chain{});
  // The last entry keeps its backslash, since a bare "D:" would mean the current folder of the
  // drive and not its root.
  EXPECT_EQ(folder_and_parents("D:\\Games/Vantir\\", PathRules::Windows),
            (Chain{"D:\\Games/Vantir\\", "D:\\Games", "D:\\"}));
  // The share is the root here; a server name alone is not a folder, so the chain stops before it.
  EXPECT_EQ(
      folder_and_parents("\\\\server\\share\\Games\\New", PathRules::Windows),
      (Chain{"\\\\server\\share\\Games\\New", "\\\\server\\share\\Games", "\\\\server\\share\\"}));
  EXPECT_EQ(folder_and_parents("\\\\?\\C:\\Games", PathRules::Windows),
            (Chain{"\\\\?\\C:\\Games", "\\\\?\\C:\\"}));
  // With this prefix the root takes in the server and share after "UNC", not just the prefix.
  EXPECT_EQ(folder_and_parents("\\\\?\\UNC\\srv\\share\\x", PathRules::Windows),
            (Chain{"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\"}));
}

TEST(PathRules, MissingDriveHasNoNearestFolder) {
  // Lookup is by exact text, so the roots are spelled with the trailing backslash that
  // folder_and_parents() gives them.
  const std::set<std::string> existing = {"C:\\", "C:\\Games", "\\\\nas\\games\\"};
  auto is_directory = [&](const std::string& text) { return existing.contains(text); };
  struct Case {
    const char* text;
    std::optional<std::string> anchor;
  };
  // The first path tries itself, then "C:\\Games\\New", and stops at "C:\\Games", which is in the
  // set. The one on Z: goes up to "Z:\\" without a hit, so there is no folder to report.
  const Case cases[] = {
      {"C:\\Games\\New\\Vantir Online", "C:\\Games"},
      {"C:\\Other", "C:\\"},
      {"Z:\\Games\\Vantir Online", std::nullopt},
      {"\\\\nas\\games\\Vantir Online", "\\\\nas\\games\\"},
      {"\\\\gone\\games\\Vantir Online", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_existing_folder(c.text, PathRules::Windows, is_directory), c.anchor)
        << c.text;
  }
  // On Linux every missing chain still ends at "/".
  EXPECT_EQ(nearest_existing_folder("/no-such-root/a/b"), fs::path("/"));
}

class InstallCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantir-check-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "empty");
    fs::create_directory(dir_ / "full");
    std::ofstream(dir_ / "full" / "data.pak") << "x";
    std::ofstream(dir_ / "file.txt") << "x";
  }
  void TearDown() override {
    // Removing entries needs write and search permission on the folder, so they are restored
    // whatever the test did to it.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  std::string in_dir(const std::string& rest) const { return dir_.string() + rest; }
  // Has to match the name the check gives its probe, process id included; otherwise the links
  // planted in the last test would lie beside the probe and prove nothing.
  std::string probe_name() const { return ".vantir_write_test_" + std::to_string(::getpid()); }

  fs::path dir_;
};

TEST_F(InstallCheck, VerdictsOverRealFolders) {
  test::ScopedEnv env;
  // The example in the error message is built from HOME, so a fixed value makes the text
  // predictable.
  env.set("HOME", "/home/ada");
  const std::string full_path =
      "Enter a full folder path, for example /home/ada/Games/Vantir Online.";
  const std::string kIsAFile = " is a file, not a folder. Choose another folder.";
  struct Case {
    std::string text;
    std::optional<std::string> error;
    bool warning;
  };
  // "/full/.." leads to the temporary folder, which has entries, hence the warning.
  // "/missing/../full" gets none although "full" has a file in it: the system can't pass through a
  // folder that doesn't exist, so the path counts as yet to be made. For a path blocked by a file,
  // the message names that file and not the folder below it.
  const Case cases[] = {
      {"", full_path, false},
      {" \t ", full_path, false},
      {"Games/Vantir Online", full_path, false},
      {"~/Games", full_path, false},
      {"D:\\Games\\Vantir Online", full_path, false},
      {in_dir("/new/nested/Vantir Online"), std::nullopt, false},
      {in_dir("/empty"), std::nullopt, false},
      {in_dir("/full"), std::nullopt, true},
      {"  " + in_dir("/full") + "\t\n", std::nullopt, true},
      {in_dir("/full/.."), std::nullopt, true},
      {in_dir("/missing/../full"), std::nullopt, false},
      // A file where the folder or one of its parents would have to be made.
      {in_dir("/file.txt"), in_dir("/file.txt") + kIsAFile, false},
      {in_dir("/file.txt/game"), in_dir("/file.txt") + kIsAFile, false},
      {in_dir("/file.txt//game/Vantir Online/"), in_dir("/file.txt") + kIsAFile, false},
      {in_dir("/full/data.pak/game"), in_dir("/full/data.pak") + kIsAFile, false},
      // Odd input still gets a verdict: control characters, overlong names and depth.
      {in_dir("/a\x01\x7f\nb"), std::nullopt, false},
      {in_dir("/" + std::string(5000, 'a')), std::nullopt, false},
      {in_dir([] {
         std::string deep;
         // 3000 levels of two characters make 6000, above the 4096 bytes Linux accepts for one
         // path.
         for (int i = 0; i < 3000; ++i) deep += "/d";
         return deep;
       }()),
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // 1024 bytes is little enough that free space should not decide any of these cases.
    const auto check = check_install_folder(c.text, 1024);
    EXPECT_EQ(check.source_text, c.text);
    EXPECT_EQ(check.error, c.error);
    EXPECT_EQ(check.warning, c.warning ? std::optional<std::string>(kNotEmpty) : std::nullopt);
    // Every failure here comes before the free-space query.
    EXPECT_EQ(check.free_space_known, !c.error.has_value());
    if (!c.error) {
      EXPECT_GT(check.free_bytes, 0u);
    }
  }
  // Nothing but the probe was written, and the probe is gone.
  std::set<std::string> names;
  // For folders yet to be made, the nearest existing one is this folder, so a probe left behind
  // would be listed here.
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"empty", "full", "file.txt"}));
}

TEST_F(InstallCheck, BlanksGiveTheSameVerdictUnderTheirOwnKey) {
  const auto plain = check_install_folder(in_dir("/full"), 0);
  // Appended, not " " + text: g++ 12 at -O3 reports a false -Wrestrict on that form.
  std::string padded_text = " ";
  padded_text += in_dir("/full");
  padded_text += ' ';
  auto padded = check_install_folder(padded_text, 0);
  EXPECT_EQ(padded.source_text, padded_text);
  // The given text is kept with its blanks and so differs by design. Aligning it lets one
  // comparison cover all the other fields.
  padded.source_text = plain.source_text;
  padded.free_bytes = plain.free_bytes;  // the disk may change between the two
  EXPECT_EQ(padded, plain);
}

TEST_F(InstallCheck, NotEnoughSpaceNamesBothSizes) {
  const auto check = check_install_folder(in_dir("/new"), UINT64_MAX);
  ASSERT_TRUE(check.free_space_known);
  // UINT64_MAX is just under 2^64, and divided by the 2^30 bytes of one GB it rounds to 2^34,
  // which is 17179869184.0.
  EXPECT_EQ(check.error, "Not enough free space: the game needs 17179869184.0 GB, only " +
                             format_size(check.free_bytes) + " free.");
  EXPECT_FALSE(check.warning.has_value());
}

TEST_F(InstallCheck, ReadOnlyParentNamesTheNearestExistingFolder) {
  // Root ignores permissions, so the check runs in a child that has become nobody.
  const fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  // mkdtemp creates the folder for its owner alone. Others need to pass through it to reach
  // "locked", or the message would not name that folder.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Giving up root can't be undone within a process, so the parent stays as it is and only
  // receives the error text through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The groups go first and the user last, because changing groups needs the rights that setuid
    // gives up. When the test isn't run as root, this is skipped and the ordinary user is already
    // refused.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    // The child reports through the pipe and leaves with _exit, so it never returns into the test
    // framework or runs the teardown on the parent's folder.
    const auto check = check_install_folder((locked / "new" / "Vantir Online").string(), 0);
    const std::string error = check.error.value_or("<none>");
    const bool written =
        ::write(pipe_fds[1], error.data(), error.size()) == static_cast<ssize_t>(error.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string error;
  char buffer[512];
  // read() returns 0 only once every write end is closed. The parent has closed its own above, so
  // the loop ends when the child exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 2 means the change of user failed and 3 that the text was not fully written; in both
  // cases the comparison below would say nothing about the check.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // "new" and "Vantir Online" don't exist, so the message names "locked", two levels up.
  EXPECT_EQ(error, "You can't write to " + locked.string() +
                       ". Choose a folder you own, for example on another drive.");
}

TEST_F(InstallCheck, PlantedLinksAtTheProbeNameAreNeverWrittenThrough) {
  // One link to a file someone cares about, one dangling link that creating through would fill,
  // and one to a folder that the probe of a folder yet to be made would write into.
  const fs::path precious = dir_ / "full" / "data.pak";
  const fs::path would_appear = dir_ / "empty" / "created-through-link";
  for (const fs::path& target : {precious, would_appear, dir_ / "empty"}) {
    SCOPED_TRACE(target.string());
    // create_symlink throws if the name is taken, so each round also relies on the previous one
    // having cleared it.
    fs::create_symlink(target, dir_ / probe_name());
    const auto check = check_install_folder(in_dir("/new"), 0);
    EXPECT_FALSE(check.error.has_value()) << *check.error;
    // symlink_status looks at the link itself. Plain exists() would follow it and report a
    // dangling link as absent even while it was still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / probe_name())));
  }
  std::ifstream in(precious);
  std::string content;
  std::getline(in, content);
  // The original byte is still there, so the file was neither overwritten nor emptied through the
  // link.
  EXPECT_EQ(content, "x");
  EXPECT_FALSE(fs::exists(fs::symlink_status(would_appear)));
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
}

}  // namespace
}  // namespace vantir

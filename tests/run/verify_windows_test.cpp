// File verification on Windows: the path rules against Windows paths, BCrypt digests, and the
// files only Windows can produce (a file held open without sharing).
#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/temp_dir.h"
#include "support/test_folder.h"
#include "run/verify.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

using test::sha256_of;

// These tests check the Windows side of file verification at two levels. Some call the path
// functions and the digest directly. Those on the fixture write real files into a fresh folder,
// describe them as entries and pass them to verify_files. They then compare the list of files it
// returns, the cache it filled and the status text left in the shared state. Folder, cache and
// state are new for each test, so nothing cached by one run can hide work from the next.
TEST(SafePath, WindowsPathTable) {
  for (const char* path : {"data/x.pck", "data\\x.pck", "data//x.pck", "data/./x.pck",
                           "bin\\VantirOnline.exe", "a b\\c d.pak"}) {
    EXPECT_TRUE(is_safe_relative_path(path)) << path;
  }
  // "C:x" has no slash yet still leaves the game folder, because Windows resolves it against the
  // current folder of drive C. CON and nul.txt name devices, even below a folder or with an
  // extension.
  for (const char* path : {"", "../x", "a/../x", "./x", "/x", "\\x", "C:\\x", "C:/x", "C:x",
                           "\\\\server\\share\\x", "//server/share/x", "\\\\?\\C:\\x",
                           "\\\\.\\PhysicalDrive0", "data\\..\\..\\x", "CON", "data\\nul.txt"}) {
    EXPECT_FALSE(is_safe_relative_path(path)) << path;
  }
}

TEST(SafePath, TargetsLandInsideTheGameFolderWithBackslashes) {
  const fs::path game = L"D:\\Games\\Vantir Online";
  for (const char* path :
       {"data/x.pck", "data\\x.pck", "data//x.pck", "data/./x.pck", "data\\\\.\\x.pck"}) {
    // The text is compared because path equality on Windows treats both slashes as the same
    // separator and would miss a forward slash left in.
    EXPECT_EQ(target_path(game, path).wstring(), L"D:\\Games\\Vantir Online\\data\\x.pck") << path;
  }
  // An empty path is how target_path reports a refusal.
  EXPECT_EQ(target_path(game, "C:\\x"), fs::path());
  EXPECT_EQ(target_path(game, "..\\x"), fs::path());
}

TEST(Sha256, BCryptGivesTheStandardDigests) {
  EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Fed in uneven pieces, the digest is that of the whole.
  const std::string million(1000000, 'a');
  platform::Sha256 sha;
  // The step is one more than 65536, so pieces never end on a 64-byte SHA-256 block until the data
  // runs out: 15 full pieces, then 16945 bytes.
  for (size_t at = 0; at < million.size(); at += 65537) {
    sha.update(million.data() + at, std::min<size_t>(65537, million.size() - at));
  }
  EXPECT_EQ(sha.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class VerifyOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_folder("vantir-verify");
    ASSERT_TRUE(fs::create_directories(dir_ / "data"));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  FileEntry write(const std::string& path, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // verification. Binary mode keeps the file as long as data.size().
    std::ofstream(target_path(dir_, path), std::ios::binary) << data;
    return FileEntry{path, data.size(), sha256_of(data), false};
  }

  fs::path dir_;
  VerifiedCache cache_;
  SharedState state_;
};

TEST_F(VerifyOnWindows, BackslashPathsAreCheckedAndCachedUnderTheirOwnText) {
  std::vector<FileEntry> files = {write("data\\good.pck", "good"), write("data/bad.pck", "bad"),
                                  FileEntry{"data\\missing.pck", 3, sha256_of("abc"), false}};
  // Only the digest is changed; the size still matches, so the content has to be hashed to find
  // the difference.
  files[1].sha256 = sha256_of("other");
  const auto needed = verify_files(dir_, files, cache_, state_);
  ASSERT_TRUE(needed.ok()) << needed.error();
  ASSERT_EQ(needed->size(), 2u);
  EXPECT_EQ((*needed)[0].path, "data/bad.pck");
  EXPECT_EQ((*needed)[1].path, "data\\missing.pck");
  ASSERT_EQ(cache_.files.count("data\\good.pck"), 1u);
  const auto& good = cache_.files.at("data\\good.pck");
  EXPECT_EQ(good.sha256, files[0].sha256);
  EXPECT_EQ(good.modified, platform::file_info(dir_ / "data" / "good.pck")->modified);
  EXPECT_GT(good.modified, 1600000000u);
  // The missing file counts as checked too. The three escaped bytes are the UTF-8 ellipsis.
  EXPECT_EQ(state_.snapshot().status, "Checking files\xE2\x80\xA6 3/3");
}

TEST_F(VerifyOnWindows, FileHeldOpenWithoutSharingIsRecordedEmptyAndFetchedAgain) {
  const FileEntry locked = write("data\\locked.pck", "locked content");
  // Share mode 0 makes any other attempt to open the file for reading fail until the handle is
  // closed. It is closed before the assertions, so a failed one cannot block the folder's removal.
  HANDLE holder = ::CreateFileW(target_path(dir_, locked.path).c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto needed = verify_files(dir_, {locked}, cache_, state_);
  ::CloseHandle(holder);
  ASSERT_TRUE(needed.ok()) << needed.error();
  ASSERT_EQ(needed->size(), 1u);
  ASSERT_EQ(cache_.files.count(locked.path), 1u);
  EXPECT_EQ(cache_.files.at(locked.path).sha256, "");
  EXPECT_EQ(cache_.files.at(locked.path).size, locked.size);
}

TEST_F(VerifyOnWindows, DrivePathInTheManifestFailsTheRun) {
  // Two good files come first, so a status of 2/3 shows that the run stopped at the third.
  const std::vector<FileEntry> files = {write("data\\a.pck", "a"), write("data\\b.pck", "b"),
                                        FileEntry{"C:\\Windows\\win.ini", 1, "00", false}};
  const auto needed = verify_files(dir_, files, cache_, state_);
  ASSERT_FALSE(needed.ok());
  EXPECT_EQ(needed.error(), "Unsafe path in update: C:\\Windows\\win.ini");
  EXPECT_EQ(state_.snapshot().status, "Checking files\xE2\x80\xA6 2/3");
}

}  // namespace
}  // namespace vantir

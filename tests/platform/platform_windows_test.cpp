// The Windows platform layer, run under Wine here. System message texts differ between Wine and
// Windows, so only the " (os error N)" form and fixed prefixes are compared.
#include <windows.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "model/data_locations.h"
#include "platform/atomic_write.h"
#include "platform/disk_space.h"
#include "platform/env.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"

namespace vantir::platform {
namespace {

namespace fs = std::filesystem;

// The size must be strictly larger than the ending, so a bare " (os error 5)" without any message
// before it fails.
bool is_os_error(const std::string& text, int code) {
  const std::string ending = " (os error " + std::to_string(code) + ")";
  return text.size() > ending.size() && text.ends_with(ending);
}

// Gives each test a fresh folder, with helpers that write and read whole files in it. Both work in
// binary mode, so no line break is translated and sizes stay exact: "12345" is 5 bytes on disk.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_folder("vantir-test");
    ASSERT_TRUE(fs::is_directory(dir_));
  }
  void TearDown() override {
    // Windows refuses to delete a file that is still open. With the error code, a handle left by a
    // failed test does not make the cleanup throw as well.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The unnamed stream closes at the end of this statement, so the test does not itself hold the
    // file it goes on to rename or replace.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
};

TEST(ErrorText, SystemMessageThenTheWin32Code) {
  // Wine has no text for some codes (10060): the form holds all the same.
  const int codes[] = {
      ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, 10060, 10061, 0x7FFFFFFF};
  for (const int code : codes) {
    EXPECT_TRUE(is_os_error(os_error_text(code), code)) << os_error_text(code);
    // Windows ends its message texts with a line break, which has to be gone before the code is
    // appended, or the error would spread over two lines.
    EXPECT_EQ(os_error_text(code).find('\n'), std::string::npos);
  }
  EXPECT_TRUE(is_os_error(error_code_text(std::error_code(5, std::system_category())), 5));
  // The C library's errno values are another numbering: no "(os error 20)" for ENOTDIR, which
  // here is ERROR_BAD_NETPATH's number.
  const std::string generic = error_code_text(std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(generic, std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(generic.find("os error"), std::string::npos) << generic;
  ::SetLastError(ERROR_PATH_NOT_FOUND);
  // The last error belongs to the thread and later system calls may overwrite it, so it is read
  // straight after being set.
  EXPECT_EQ(last_os_error(), ERROR_PATH_NOT_FOUND);
}

TEST(Process, IdAndTheRunningProgramsFullPath) {
  EXPECT_EQ(process_id(), ::GetCurrentProcessId());
  const auto exe = running_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(exe->filename(), "platform_tests.exe");
  // A drive letter, a colon and a separator: a full Windows path.
  const std::wstring text = exe->wstring();
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text[1], L':');
  EXPECT_EQ(text[2], L'\\');
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

TEST(Env, EmptyIsSetAndUnpairedSurrogatesAreNotText) {
  test::ScopedEnv env;
  env.set("VANTIR_TEST_VALUE", "");
  // Windows reports length 0 for an empty value as well as for a failed lookup. The two must stay
  // apart: an empty string here, no value after the clear below.
  EXPECT_EQ(env_text("VANTIR_TEST_VALUE"), "");
  EXPECT_EQ(env_path("VANTIR_TEST_VALUE"), fs::path());
  env.set("VANTIR_TEST_VALUE", "D:\\Spiele\\caf\xC3\xA9");
  EXPECT_EQ(env_text("VANTIR_TEST_VALUE"), "D:\\Spiele\\caf\xC3\xA9");
  // The two UTF-8 bytes C3 A9 become the single UTF-16 unit 00E9, which shows that the value is
  // converted as UTF-8 and not by the system's code page.
  EXPECT_EQ(env_path("VANTIR_TEST_VALUE")->wstring(), L"D:\\Spiele\\caf\u00E9");

  // 0xD800 is the first half of a surrogate pair and 'b' cannot be its second, so the value has no
  // UTF-8 form. The wide path still keeps all three units.
  const wchar_t unpaired[] = {L'a', 0xD800, L'b', 0};
  ::SetEnvironmentVariableW(L"VANTIR_TEST_VALUE", unpaired);
  EXPECT_FALSE(env_text("VANTIR_TEST_VALUE").has_value());
  EXPECT_EQ(env_path("VANTIR_TEST_VALUE")->wstring(), std::wstring(unpaired));
  env.clear("VANTIR_TEST_VALUE");
  EXPECT_FALSE(env_path("VANTIR_TEST_VALUE").has_value());
}

TEST(TempDir, AnExistingFullPath) {
  const fs::path tmp = temp_dir();
  EXPECT_TRUE(fs::is_directory(tmp)) << tmp.string();
  EXPECT_EQ(tmp.wstring()[1], L':');
}

// Walks through the order of choice. VANTIR_LAUNCHER_DATA is taken as it stands, without a folder
// name added; next comes LOCALAPPDATA with VantirOnline below it; with both cleared, the temporary
// folder with VantirOnline below it.
TEST(DataDir, LocalAppDataThenTheTemporaryFolder) {
  test::ScopedEnv env;
  env.clear("VANTIR_LAUNCHER_DATA").set("LOCALAPPDATA", "C:\\Users\\player\\AppData\\Local");
  EXPECT_EQ(data_dir().wstring(), L"C:\\Users\\player\\AppData\\Local\\VantirOnline");
  EXPECT_EQ(default_install_location(), "C:\\Users\\player\\AppData\\Local\\VantirOnline\\game");
  env.set("VANTIR_LAUNCHER_DATA", "D:\\VL");
  EXPECT_EQ(data_dir().wstring(), L"D:\\VL");
  EXPECT_EQ((data_dir() / "install.json").wstring(), L"D:\\VL\\install.json");
  env.set("VANTIR_LAUNCHER_DATA", "");
  // Set but empty still counts as set: the result is the empty path, not a fall back to
  // LOCALAPPDATA.
  EXPECT_EQ(data_dir().wstring(), L"");
  env.clear("VANTIR_LAUNCHER_DATA").clear("LOCALAPPDATA");
  EXPECT_EQ(data_dir(), temp_dir() / "VantirOnline");
}

TEST_F(TempFolder, FreeSpaceOfAFolderOrTheSystemsError) {
  const auto free = free_space_for_user(dir_);
  ASSERT_TRUE(free.ok()) << free.error();
  EXPECT_GT(*free, 0u);
  const auto missing = free_space_for_user(dir_ / "no-such-folder" / "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(std::regex_search(missing.error(), std::regex(R"(. \(os error \d+\)$)")))
      << missing.error();
}

TEST_F(TempFolder, RenameReplacesAnExistingFile) {
  const fs::path from = write("VantirLauncher.new", "new launcher");
  const fs::path to = write("VantirLauncher.exe", "old launcher");
  ASSERT_TRUE(rename_replace(from, to).ok());
  EXPECT_EQ(read(to), "new launcher");
  EXPECT_FALSE(fs::exists(from));
  const auto missing = rename_replace(dir_ / "missing", to);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_os_error(missing.error(), ERROR_FILE_NOT_FOUND)) << missing.error();
}

// Runs the same rename twice. Held for 500 ms, the file comes free while the rename is still being
// retried, so it succeeds. Held for a second longer than kRenameRetryTime, it outlasts the retries
// and the sharing error comes back with the target unchanged.
TEST_F(TempFolder, RenameWaitsOutAProgramThatHoldsTheFileForAMoment) {
  for (const bool briefly : {true, false}) {
    SCOPED_TRACE(briefly ? "held briefly" : "held throughout");
    const fs::path from = write("game.pck.part", "new");
    const fs::path to = write("game.pck", "old");
    // Share mode 0 refuses every other open, including the delete access a rename needs on its
    // source.
    HANDLE handle =
        ::CreateFileW(from.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // rename_replace blocks this thread while it retries, so another thread has to let go of the
    // file.
    std::thread holder([&] {
      // Briefly, or for longer than the rename is retried.
      ::Sleep(briefly ? 500 : static_cast<DWORD>(kRenameRetryTime.count() * 1000 + 1000));
      ::CloseHandle(handle);
    });
    const Status moved = rename_replace(from, to);
    // Joined before any assertion that can leave the test: destroying a thread that is still
    // joinable ends the whole process.
    holder.join();
    if (briefly) {
      EXPECT_TRUE(moved.ok()) << moved.error();
      EXPECT_EQ(read(to), "new");
    } else {
      ASSERT_FALSE(moved.ok());
      EXPECT_TRUE(is_os_error(moved.error(), ERROR_SHARING_VIOLATION)) << moved.error();
      EXPECT_EQ(read(to), "old");
      fs::remove(from);
    }
  }
}

TEST_F(TempFolder, SaveWaitsOutAProgramThatReadsTheOldRecordForAMoment) {
  const fs::path target = write("installs.json", "old");
  // A reader that shares nothing, as a scanner may open a file it has just seen change.
  HANDLE handle =
      ::CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  std::thread holder([&] {
    ::Sleep(500);
    ::CloseHandle(handle);
  });
  // Here the file being replaced is held, where the test above held the one being renamed, so the
  // save has to retry for a busy target too.
  const Status saved = write_file_atomically(target, "new");
  holder.join();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read(target), "new");
}

TEST_F(TempFolder, LastWriteTimeKeepsWholeSecondsSince1970) {
  const fs::path path = write("data.pck", "12345");
  // File times count from 1601, and 116444736000000000 ticks later is 1970. One second is
  // 10,000,000 ticks, so 17000000009999999 past 1970 is 1700000000.9999999 seconds and must read
  // 1700000000. A time before 1970 gives 0, as an unsigned subtraction would wrap to a huge
  // number. The last case does not fit a signed 32-bit count of seconds.
  struct Case {
    uint64_t ticks;  // 100 ns since 1601
    uint64_t seconds;
  };
  const Case cases[] = {
      {116444736000000000ULL + 17000000009999999ULL, 1700000000},  // rounded down
      {116444736000000000ULL, 0},
      {116444736000000000ULL - 10000000ULL, 0},  // before 1970
      {116444736000000000ULL + 4102444800ULL * 10000000ULL, 4102444800},
  };
  for (const auto& c : cases) {
    // The right to write attributes is all that SetFileTime needs, so the content is never opened
    // for writing and the size stays 5.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // FILETIME takes the low 32 bits first and the high 32 bits second; the first cast drops the
    // upper half.
    FILETIME time{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
    ::CloseHandle(file);
    const auto info = file_info(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->modified, c.seconds) << c.ticks;
    EXPECT_EQ(info->size, 5u);
    EXPECT_FALSE(info->directory);
  }
  EXPECT_FALSE(file_info(dir_ / "missing").has_value());
  EXPECT_TRUE(file_info(dir_)->directory);
}

// Temporary names are built as target name, process id, counter and ".tmp". The test fills the
// names 0 to 39 under its own id, then checks that a save still succeeds and which leftovers it
// clears.
TEST_F(TempFolder, AtomicSaveStepsOverLeftoversAndRemovesThoseOfEndedProcesses) {
  const fs::path target = write("verified.json", "old");
  // What a crashed process with this process id (ids come round again) left behind, at the
  // names the next saves would take, a folder among them; and one of a process that is gone.
  const std::string own = "verified.json." + std::to_string(::GetCurrentProcessId()) + ".";
  for (int n = 0; n < 40; ++n) write(own + std::to_string(n) + ".tmp", "crashed");
  fs::remove(dir_ / (own + "7.tmp"));
  // A folder under such a name can be neither opened nor deleted like a file, so a save that
  // reaches it has to go on to another name.
  fs::create_directory(dir_ / (own + "7.tmp"));
  // 4294967292 is 2^32 - 4, so it fits a 32-bit process id; the test counts on no process running
  // under it.
  const fs::path gone = write("verified.json.4294967292.3.tmp", "crashed");
  // Not ours: other names stay.
  const fs::path other = write("verified.json.backup.tmp", "keep");
  // This name has the right form and a dead process id but belongs to another target, so saving
  // verified.json must leave it.
  const fs::path other_target = write("install.json.4294967292.3.tmp", "keep");

  ASSERT_TRUE(write_file_atomically(target, "new").ok());
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(dir_ / (own + "0.tmp")));
  EXPECT_TRUE(fs::exists(other) && fs::exists(other_target));
  ASSERT_TRUE(write_file_atomically(target, "newer").ok());
  EXPECT_EQ(read(target), "newer");
}

TEST_F(TempFolder, TheRunningProgramMovesAsideAndBack) {
  // The self-update's swap: the running file is renamed away, a new one takes its place, and the
  // old one can come back.
  const auto exe = running_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  // replace_extension changes the path it is called on, hence the copy. The result lies beside the
  // program, so the renames stay on one volume.
  const fs::path old_path = fs::path(*exe).replace_extension("old");
  const fs::path new_path = fs::path(*exe).replace_extension("new");
  fs::remove(old_path);
  fs::copy_file(*exe, new_path, fs::copy_options::overwrite_existing);

  // Windows lets the file of a running program be renamed but not overwritten, so it must move
  // away before the new one can take its name.
  ASSERT_TRUE(rename_replace(*exe, old_path).ok());
  // The outcomes are only stored until the undo has run. An assertion that failed here would leave
  // the test with the program under its .old name.
  const Status swapped = rename_replace(new_path, *exe);
  const bool new_in_place = fs::exists(*exe) && !fs::exists(new_path);
  // Undo, whatever happened: the running program must end up where it was.
  const Status back = rename_replace(old_path, *exe);
  EXPECT_TRUE(swapped.ok()) << swapped.error();
  EXPECT_TRUE(new_in_place);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_FALSE(fs::exists(old_path));
}

}  // namespace
}  // namespace vantir::platform

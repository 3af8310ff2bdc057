// VantirLauncher.exe as Windows sees it: a GUI-subsystem program with the icon as its first
// icon resource, which still reports on a standard error that its parent captures, and whose
// screenshot of a sample state matches the Linux picture of the same state.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#include <stb/stb_image.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/temp_dir.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"
#include "support/windows_child.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

const fs::path kLauncher = VANTIR_LAUNCHER_PATH;

class LauncherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_folder("vantir-launcher");
    ASSERT_TRUE(fs::is_directory(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Result<platform::ProcessOutput> screenshot(const fs::path& target, const std::string& state) {
    platform::SpawnOptions options;
    options.program = kLauncher;
    options.args = {"--screenshot=" + path_to_utf8(target), "--fake-state=" + state};
    return platform::run_and_capture(options);
  }
  fs::path dir_;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels{nullptr, &stbi_image_free};
};

Picture load_rgba(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Picture picture;
  int channels = 0;
  picture.pixels.reset(stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size()), &picture.width,
                                             &picture.height, &channels, 4));
  return picture;
}

TEST_F(LauncherProgram, GuiSubsystemWithTheIconFirst) {
  // The PE optional header's Subsystem field: players never see a console window.
  std::ifstream in(kLauncher, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 0x40u);
  uint32_t pe = 0;
  std::memcpy(&pe, image.data() + 0x3C, 4);
  ASSERT_LT(pe + 24 + 70, image.size());
  ASSERT_EQ(image.compare(pe, 4, std::string("PE\0\0", 4)), 0);
  uint16_t subsystem = 0;
  std::memcpy(&subsystem, image.data() + pe + 24 + 68, 2);
  EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  // "{target},0" of a shortcut names the first icon; it is the 180 x 180 picture.
  HICON large = nullptr;
  EXPECT_EQ(::ExtractIconExW(kLauncher.c_str(), 0, &large, nullptr, 1), 1u);
  if (large != nullptr) ::DestroyIcon(large);
  HMODULE module = ::LoadLibraryExW(kLauncher.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HICON icon = static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, 0));
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(::GetIconInfo(icon, &info));
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 180);
  EXPECT_EQ(bitmap.bmHeight, 180);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  ::DestroyIcon(icon);
  ::FreeLibrary(module);
}

TEST_F(LauncherProgram, ManifestAsksForPerMonitorScalingLongPathsAndUtf8) {
  HMODULE module = ::LoadLibraryExW(kLauncher.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  // Resource 1 of type RT_MANIFEST is the one Windows applies when it starts the program.
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
  ASSERT_NE(bytes, nullptr);
  const std::string manifest(bytes, ::SizeofResource(module, found));
  ::FreeLibrary(module);
  for (const char* wanted : {
           "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
           "PerMonitorV2",
           "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
           "true</longPathAware>",
           "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">"
           "UTF-8</activeCodePage>",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
       }) {
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
  }
}

// Wine takes its builtin copy of a system library even where a program's search would find
// another first. Told through its registry to prefer a native copy for the programs named here,
// it searches as Windows does. (Windows reads nothing there.)
class NativeLibraryFirst {
 public:
  NativeLibraryFirst(std::vector<std::wstring> programs, const std::wstring& library)
      : programs_(std::move(programs)) {
    for (const auto& program : programs_) {
      HKEY key = nullptr;
      if (::RegCreateKeyExW(HKEY_CURRENT_USER, key_name(program).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        continue;
      }
      const std::wstring order = L"native,builtin";
      ::RegSetValueExW(key, library.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(order.c_str()),
                       static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t)));
      ::RegCloseKey(key);
    }
  }
  ~NativeLibraryFirst() {
    for (const auto& program : programs_) {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Wine\\AppDefaults\\" + program).c_str());
    }
  }
  NativeLibraryFirst(const NativeLibraryFirst&) = delete;
  NativeLibraryFirst& operator=(const NativeLibraryFirst&) = delete;

 private:
  static std::wstring key_name(const std::wstring& program) {
    return L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
  }
  std::vector<std::wstring> programs_;
};

// Runs a program with its standard error in a file and waits for the program itself, at most
// 60 s.
struct Finished {
  DWORD exit_code = 0;
  std::string standard_error;
};
Finished run_to_file(const fs::path& program, const std::wstring& arguments,
                     const fs::path& errors) {
  const HANDLE process = test::start_with_errors_in_file(program, arguments, errors);
  Finished finished{99, {}};
  EXPECT_NE(process, nullptr) << ::GetLastError();
  if (process == nullptr) return finished;
  if (::WaitForSingleObject(process, 60000) == WAIT_TIMEOUT) {
    ADD_FAILURE() << path_to_utf8(program) << " did not end within 60 s";
    ::TerminateProcess(process, 99);
    ::WaitForSingleObject(process, 5000);
  }
  ::GetExitCodeProcess(process, &finished.exit_code);
  ::CloseHandle(process);
  std::ifstream in(errors, std::ios::binary);
  finished.standard_error.assign(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
  return finished;
}

// A library left beside the launcher (say in the Downloads folder) under the name of one the
// window system loads by name is never loaded: libraries come from the system folder only.
TEST_F(LauncherProgram, LibraryPlantedBesideTheProgramIsNotLoaded) {
  fs::copy_file(VANTIR_PLANTED_LIBRARY, dir_ / "dinput8.dll");
  const NativeLibraryFirst native({L"planted-check-loader.exe", L"planted-check-launcher.exe"},
                                  L"dinput8");
  const fs::path marker = dir_ / "planted-library-was-loaded";
  test::ScopedEnv env;
  env.set("VANTIR_PLANTED_MARKER", path_to_utf8(marker));

  // The plant takes: a program in that folder that looks the name up the default way loads it.
  const fs::path loader = dir_ / "planted-check-loader.exe";
  fs::copy_file(VANTIR_PLANTED_LOADER, loader);
  const Finished loaded = run_to_file(loader, L"", dir_ / "loader-errors.txt");
  ASSERT_EQ(loaded.exit_code, 0u) << loaded.standard_error;
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  const fs::path launcher = dir_ / "planted-check-launcher.exe";
  fs::copy_file(kLauncher, launcher);
  const Finished run =
      run_to_file(launcher,
                  L"\"--screenshot=" + (dir_ / "shot.png").wstring() + L"\" --fake-state=ready",
                  dir_ / "launcher-errors.txt");
  EXPECT_EQ(run.exit_code, 0u) << run.standard_error;
  EXPECT_TRUE(fs::exists(dir_ / "shot.png"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LauncherProgram, ScreenshotFailureReachesTheCapturedStandardError) {
  const auto run = screenshot(dir_ / "shot.txt", "ready");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->standard_error.rfind("screenshot failed: ", 0), 0u) << run->standard_error;
  EXPECT_FALSE(fs::exists(dir_ / "shot.txt"));
}

// The Linux picture of the same state comes from the build script (VANTIR_REFERENCE_SHOT).
// Measures: the mean absolute difference over all colour channels, and the share of pixels
// with any channel off by more than 32 levels.
TEST_F(LauncherProgram, ReadyScreenshotMatchesTheLinuxPicture) {
  const fs::path shot = dir_ / "ready.png";
  const auto run = screenshot(shot, "ready");
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->standard_error;
  const Picture windows = load_rgba(shot);
  ASSERT_NE(windows.pixels, nullptr) << run->standard_error;
  EXPECT_EQ(windows.width, 960);
  EXPECT_EQ(windows.height, 540);

  const char* reference = std::getenv("VANTIR_REFERENCE_SHOT");
  if (reference == nullptr || *reference == '\0') GTEST_SKIP() << "no Linux picture given";
  const Picture linux_shot = load_rgba(reference);
  ASSERT_NE(linux_shot.pixels, nullptr) << reference;
  ASSERT_EQ(linux_shot.width, windows.width);
  ASSERT_EQ(linux_shot.height, windows.height);
  const size_t count = static_cast<size_t>(windows.width) * static_cast<size_t>(windows.height);
  uint64_t total = 0;
  size_t far_off = 0;
  for (size_t i = 0; i < count; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(windows.pixels.get()[i * 4 + c] - linux_shot.pixels.get()[i * 4 + c]);
      total += static_cast<uint64_t>(d);
      worst = std::max(worst, d);
    }
    if (worst > 32) ++far_off;
  }
  const double mean = static_cast<double>(total) / static_cast<double>(count * 3);
  const double share = 100.0 * static_cast<double>(far_off) / static_cast<double>(count);
  std::printf("picture difference: mean %.3f levels per channel, %.3f %% of pixels off by > 32\n",
              mean, share);
  RecordProperty("mean_difference", std::to_string(mean));
  RecordProperty("far_off_percent", std::to_string(share));
  EXPECT_LE(mean, 2.0);
  EXPECT_LE(share, 1.0);
}

}  // namespace
}  // namespace vantir

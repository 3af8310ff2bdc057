// The background run's Task Scheduler task, registered, read back and removed through the
// scheduler's COM interface.
#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "worker/background_registration.h"

namespace vantir {
namespace {

// Wine's Task Scheduler accepts and removes the task but does not read it back as registered, so
// under Wine the test registers and removes it only.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(BackgroundRegistration, TheTaskIsRegisteredReadBackAndRemoved) {
  const std::filesystem::path launcher = L"C:\\Games\\Vantir Online\\VantirLauncher.exe";
  const std::filesystem::path moved = L"D:\\Vantir\\VantirLauncher.exe";
  auto registered = register_background_run(launcher);
  ASSERT_TRUE(registered.ok()) << registered.error();
  EXPECT_EQ(*registered, BackgroundRegistration::scheduled_task);
  const bool reads_back = !under_wine();
  if (reads_back) {
    EXPECT_TRUE(background_run_registered_for(launcher));
    // File names compare without regard to case.
    EXPECT_TRUE(background_run_registered_for(L"c:\\games\\vantir online\\vantirlauncher.exe"));
  }

  // A launcher that moved replaces the task.
  ASSERT_TRUE(register_background_run(moved).ok());
  if (reads_back) {
    EXPECT_TRUE(background_run_registered_for(moved));
    EXPECT_FALSE(background_run_registered_for(launcher));
  }

  ASSERT_TRUE(unregister_background_run().ok());
  EXPECT_FALSE(background_run_registered_for(moved));
  EXPECT_TRUE(unregister_background_run().ok());
}

}  // namespace
}  // namespace vantir

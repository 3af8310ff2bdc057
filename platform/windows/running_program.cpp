// Running programs on Windows: a snapshot of the processes, each one's image path asked with
// the least access right that gives it.
#include "platform/running_program.h"

#include <windows.h>
#include <tlhelp32.h>

#include <string>

namespace vantir::platform {
namespace {

std::wstring full_path(const std::filesystem::path& path) {
  const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path.native();
  std::wstring out(length, L'\0');
  const DWORD written = ::GetFullPathNameW(path.c_str(), length, out.data(), nullptr);
  if (written == 0 || written >= length) return path.native();
  out.resize(written);
  return out;
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

bool program_is_running(const std::filesystem::path& program) {
  const std::wstring wanted = full_path(program);
  Handle snapshot{::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snapshot.h == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.h, &entry); more;
       more = ::Process32NextW(snapshot.h, &entry)) {
    Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)};
    if (!process.h) continue;  // gone, or not ours to look at
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.h, 0, image.data(), &size)) continue;
    image.resize(size);
    // File names on Windows compare without regard to case.
    if (::CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), wanted.c_str(),
                               static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

}  // namespace vantir::platform

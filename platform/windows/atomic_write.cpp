// Whole-file replacement on Windows: a new file beside the target, FlushFileBuffers, then
// MoveFileExW with MOVEFILE_REPLACE_EXISTING.
#include "platform/atomic_write.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_text.h"
#include "platform/windows/move_file.h"

namespace vantir::platform {

namespace {

// Temporary names are "{target}.{process id}.{number}.tmp".
constexpr wchar_t kTempSuffix[] = L".tmp";

Status give_up(HANDLE file, const std::wstring& temp, DWORD error) {
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  ::DeleteFileW(temp.c_str());
  return fail(os_error_text(static_cast<int>(error)));
}

bool all_digits(std::wstring_view text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// The process id in a temporary name of `target_name`, when the name is one of ours.
std::optional<DWORD> temp_owner(std::wstring_view name, std::wstring_view target_name) {
  if (name.size() <= target_name.size() + 1 || name[target_name.size()] != L'.') return {};
  // File names compare without regard to case on Windows.
  if (::CompareStringOrdinal(name.data(), static_cast<int>(target_name.size()), target_name.data(),
                             static_cast<int>(target_name.size()), TRUE) != CSTR_EQUAL) {
    return {};
  }
  std::wstring_view rest = name.substr(target_name.size() + 1);
  if (!rest.ends_with(kTempSuffix)) return {};
  rest.remove_suffix(std::wstring_view(kTempSuffix).size());
  const size_t dot = rest.find(L'.');
  if (dot == std::wstring_view::npos) return {};
  const std::wstring_view pid = rest.substr(0, dot);
  if (!all_digits(pid) || !all_digits(rest.substr(dot + 1))) return {};
  const unsigned long long value = std::stoull(std::wstring(pid));
  if (value > 0xFFFFFFFFull) return {};
  return static_cast<DWORD>(value);
}

bool process_running(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    // Access denied means a process of another user holds the id: leave its files alone.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

// Removes temporary files of `target` that a crashed or killed save left behind. A file whose
// process still runs may be a save in progress and stays; one that is still open (our own
// saves on other threads) cannot be deleted anyway.
void remove_leftovers(const std::filesystem::path& target) {
  const std::wstring target_name = target.filename().native();
  const std::wstring pattern = target.native() + L".*" + kTempSuffix;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const DWORD self = ::GetCurrentProcessId();
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const auto owner = temp_owner(found.cFileName, target_name);
    if (!owner || (*owner != self && process_running(*owner))) continue;
    ::DeleteFileW((target.parent_path() / found.cFileName).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                             Durability) {
  // Unique per process and call, so two launchers never share a temporary file. A name a
  // crashed process left behind (process ids come round again) is skipped for the next one.
  static std::atomic<unsigned> counter{0};
  const std::wstring prefix =
      target.native() + L"." + std::to_wstring(::GetCurrentProcessId()) + L".";
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    temp = prefix + std::to_wstring(counter++) + kTempSuffix;
    file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    // A folder or a file being deleted at the name answers "access denied".
    const bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                       error == ERROR_ACCESS_DENIED;
    if (!taken || attempt == 999) return fail(os_error_text(static_cast<int>(error)));
  }

  while (!contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(file, contents.data(), chunk, &written, nullptr)) {
      return give_up(file, temp, ::GetLastError());
    }
    contents.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file)) return give_up(file, temp, ::GetLastError());
  if (!::CloseHandle(file)) return give_up(INVALID_HANDLE_VALUE, temp, ::GetLastError());
  // A reader of the old record (a scanner, a sync client) may hold it for a moment.
  if (const DWORD error = win::move_file_patiently(
          temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      error != 0) {
    return give_up(INVALID_HANDLE_VALUE, temp, error);
  }
  remove_leftovers(target);
  return {};
}

Status flush_file_system(const std::filesystem::path&) {
  // Every write flushed its own file (see the header).
  return {};
}

}  // namespace vantir::platform

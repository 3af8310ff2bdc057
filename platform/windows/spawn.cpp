// Starting programs on Windows with CreateProcessW: one command line quoted so that the child's
// CommandLineToArgvW gives back exactly our arguments.
#include "platform/spawn.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/error_text.h"
#include "platform/windows/wide.h"

namespace vantir::platform {
namespace {

namespace fs = std::filesystem;

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle own(HANDLE handle) {
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

Failure last_error() {
  return fail(os_error_text(last_os_error()));
}

// The Windows rules: quotes only when needed; backslashes are literal except before a quote,
// where each one must be doubled, and a quote itself is escaped with one more backslash.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // The closing quote follows: the trailing backslashes must not escape it.
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote, without backslash escapes, and a file name
  // cannot hold a quote: plain quotes around it are always right.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    line.push_back(L' ');
    append_quoted(line, win::widen(arg));
  }
  return line;
}

std::wstring_view name_of(std::wstring_view entry) {
  // Names such as "=C:" (the per-drive folders) begin with "=".
  const size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The launcher's environment with the extra variables merged in, as the sorted UTF-16 block
// CreateProcessW expects.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> extra_entries;
  for (const auto& [name, value] : extra) extra_entries.push_back(win::widen(name + "=" + value));

  std::vector<std::wstring> entries;
  std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> current(
      ::GetEnvironmentStringsW(), &::FreeEnvironmentStringsW);
  for (const wchar_t* entry = current.get(); entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const bool replaced =
        std::any_of(extra_entries.begin(), extra_entries.end(),
                    [&](const auto& e) { return same_name(name_of(e), name_of(text)); });
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), extra_entries.begin(), extra_entries.end());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto x = name_of(a);
    const auto y = name_of(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });

  std::wstring block;
  for (const auto& entry : entries) {
    block.append(entry);
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// Only these handles reach the child, even though the capture pipes must be inheritable.
Result<AttributeList> handle_list(HANDLE* handles, size_t count) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* memory =
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (memory == nullptr) return fail(os_error_text(ERROR_NOT_ENOUGH_MEMORY));
  if (!::InitializeProcThreadAttributeList(memory, 1, 0, &size)) {
    const auto failure = last_error();
    ::HeapFree(::GetProcessHeap(), 0, memory);
    return failure;
  }
  AttributeList list(memory);
  if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   sizeof(HANDLE) * count, nullptr, nullptr)) {
    return last_error();
  }
  return list;
}

struct Pipe {
  Handle read;
  Handle write;
};

Result<Pipe> inheritable_pipe() {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &security, 0)) return last_error();
  Pipe pipe{own(read), own(write)};
  // Our end stays here.
  if (!::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return last_error();
  return pipe;
}

void read_all(HANDLE handle, std::string& sink) {
  char buffer[16384];
  DWORD n = 0;
  // Ends with ERROR_BROKEN_PIPE once every writer has closed its end.
  while (::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

struct Started {
  Handle process;
};

Result<Started> create(const SpawnOptions& options, STARTUPINFOW* startup, bool inherit,
                       DWORD extra_flags) {
  std::wstring program = options.program.wstring();
  if (program.empty()) return fail(os_error_text(ERROR_FILE_NOT_FOUND));
  const bool search = program.find_first_of(L"\\/:") == std::wstring::npos;
  if (!search && options.program.is_relative()) {
    std::error_code error;
    const auto absolute = fs::absolute(options.program, error);
    if (error) return fail(error_code_text(error));
    program = absolute.wstring();
  }

  std::wstring line = command_line(program, options.args);
  std::wstring env;
  DWORD flags = extra_flags;
  if (!options.extra_env.empty()) {
    env = environment_block(options.extra_env);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  if (options.hide_window) flags |= CREATE_NO_WINDOW;
  std::wstring folder;
  if (options.working_dir && !options.working_dir->empty()) folder = options.working_dir->wstring();

  PROCESS_INFORMATION info{};
  // Without a folder in the name, CreateProcessW looks the program up the usual way.
  if (!::CreateProcessW(search ? nullptr : program.c_str(), line.data(), nullptr, nullptr, inherit,
                        flags, env.empty() ? nullptr : env.data(),
                        folder.empty() ? nullptr : folder.c_str(), startup, &info)) {
    return last_error();
  }
  Handle thread = own(info.hThread);
  return Started{own(info.hProcess)};
}

constexpr const wchar_t* kHandoverVariable = L"VANTIR_HANDOVER";
constexpr std::wstring_view kHandoverPrefix = L"Local\\VantirLauncherReady-";

// The event this process was told to set once its window shows.
std::wstring g_handover_event;

}  // namespace

Status spawn_detached(const SpawnOptions& options) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  auto started = create(options, &startup, FALSE, 0);
  if (!started) return started.failure();
  return {};
}

Result<int> run_and_wait(const SpawnOptions& options) {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  Handle input = own(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &security, OPEN_EXISTING, 0, nullptr));
  if (!input) return last_error();
  // Only the empty input is inherited. A handle list may name only inheritable handles, which
  // the launcher's own streams need not be, and a windowed launcher has none to give: the
  // child's output goes nowhere.
  HANDLE inherited[1] = {input.get()};
  auto list = handle_list(inherited, 1);
  if (!list) return list.failure();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = nullptr;
  startup.StartupInfo.hStdError = nullptr;
  startup.lpAttributeList = list->get();
  auto started = create(options, &startup.StartupInfo, TRUE, EXTENDED_STARTUPINFO_PRESENT);
  if (!started) return started.failure();
  input.reset();
  if (::WaitForSingleObject(started->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return last_error();
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) return last_error();
  return static_cast<int>(code);
}

Result<ProcessOutput> run_and_capture(const SpawnOptions& options) {
  auto out = inheritable_pipe();
  if (!out) return out.failure();
  auto err = inheritable_pipe();
  if (!err) return err.failure();
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  Handle input = own(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &security, OPEN_EXISTING, 0, nullptr));
  if (!input) return last_error();

  HANDLE inherited[3] = {input.get(), out->write.get(), err->write.get()};
  auto list = handle_list(inherited, 3);
  if (!list) return list.failure();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out->write.get();
  startup.StartupInfo.hStdError = err->write.get();
  startup.lpAttributeList = list->get();

  auto started = create(options, &startup.StartupInfo, TRUE, EXTENDED_STARTUPINFO_PRESENT);
  if (!started) return started.failure();
  // Only the child may hold the write ends now, so the reads end when it does.
  out->write.reset();
  err->write.reset();
  input.reset();

  ProcessOutput output;
  // Both pipes are read at once: a child that fills one while we wait on the other would stall.
  std::thread error_reader;
  try {
    error_reader = std::thread([&] { read_all(err->read.get(), output.standard_error); });
  } catch (const std::system_error&) {
  }
  read_all(out->read.get(), output.standard_output);
  if (error_reader.joinable()) {
    error_reader.join();
  } else {
    read_all(err->read.get(), output.standard_error);
  }

  ::WaitForSingleObject(started->process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) return last_error();
  output.exit_code = static_cast<int>(code);
  return output;
}

Result<Handover> spawn_awaiting_ready(const SpawnOptions& options,
                                     std::chrono::milliseconds timeout) {
  // A name of this session that no other launcher run uses.
  static std::atomic<unsigned> serial{0};
  const std::wstring name = std::wstring(kHandoverPrefix) +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(++serial);
  Handle event = own(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  if (!event) return last_error();
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return fail(os_error_text(ERROR_ALREADY_EXISTS));

  SpawnOptions with_channel = options;
  with_channel.extra_env.emplace_back(win::narrow(kHandoverVariable), win::narrow(name));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  auto started = create(with_channel, &startup, FALSE, 0);
  if (!started) return started.failure();

  HANDLE waits[2] = {event.get(), started->process.get()};
  const auto milliseconds = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0x7FFFFFFF));
  const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, milliseconds);
  if (waited == WAIT_OBJECT_0) return Handover::Ready;
  const Handover outcome = waited == WAIT_OBJECT_0 + 1 ? Handover::Exited : Handover::Silent;
  // One that hangs must not open a window after this launcher has taken its place back; and its
  // program file stays locked until it has really gone.
  if (outcome == Handover::Silent) ::TerminateProcess(started->process.get(), 1);
  ::WaitForSingleObject(started->process.get(), 10000);
  return outcome;
}

bool take_handover() {
  wchar_t buffer[256];
  const DWORD length = ::GetEnvironmentVariableW(kHandoverVariable, buffer, 256);
  if (length == 0) return false;
  ::SetEnvironmentVariableW(kHandoverVariable, nullptr);
  if (length >= 256) return false;
  const std::wstring_view name(buffer, length);
  // Only events of the launcher's own kind, never some other object a variable happens to name.
  if (name.substr(0, kHandoverPrefix.size()) != kHandoverPrefix) return false;
  g_handover_event.assign(name);
  return true;
}

void announce_ready() {
  if (g_handover_event.empty()) return;
  Handle event = own(::OpenEventW(EVENT_MODIFY_STATE, FALSE, g_handover_event.c_str()));
  if (event) ::SetEvent(event.get());
  g_handover_event.clear();
}

}  // namespace vantir::platform

// Registering the background run with the system. Linux prefers a systemd user timer (it can
// repeat and spread players over time); an autostart entry stands in where no user manager runs.
#include "worker/background_registration.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/unicode.h"
#include "platform/env.h"
#include "platform/spawn.h"
#include "platform/user_dirs.h"
#include "worker/shortcuts.h"

#ifdef _WIN32
#include <windows.h>
// The scheduler's interfaces need windows.h first.
#include <oleauto.h>
#include <taskschd.h>
#else
#include <fstream>
#include <iterator>

#include "platform/atomic_write.h"
#endif

namespace vantir {
namespace fs = std::filesystem;

namespace {

// Paths go into files that other programs parse: nothing that could end a line or a value.
Status check_launcher_path(const fs::path& launcher) {
  const std::string text = path_to_utf8(launcher);
  if (!launcher.is_absolute()) return fail("the launcher path " + text + " is not absolute");
#ifndef _WIN32
  // The raw bytes of the path are checked here, before conversion. Windows paths are wide strings,
  // so the check exists only on the other platforms.
  if (!is_valid_utf8(launcher.native())) {
    return fail("the launcher path " + text + " is not valid UTF-8");
  }
#endif
  for (const char c : text) {
    // The cast matters where char is signed: the byte 0xC3, which begins "é" in UTF-8, would be
    // -61 and count as a control character. A line feed (0x0A) is refused, since it would start a
    // new line in the unit or desktop file.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the launcher path " + text + " holds a control character");
    }
  }
  return {};
}

}  // namespace

// background_run_registered_for compares this text with the file on disk, so the same launcher
// must give the same text. After a change of wording here, an existing registration no longer
// matches and keep_background_registration registers again.
Result<std::string> systemd_service_text(const fs::path& launcher) {
  if (auto sound = check_launcher_path(launcher); !sound) return sound.failure();
  const std::string path = path_to_utf8(launcher);
  // systemd refuses a program path with a backslash or a quote in it, escaped or not.
  if (path.find_first_of("\\\"'") != std::string::npos) {
    return fail("the launcher path " + path + " holds a character systemd refuses");
  }
  // A quoted word (spaces stay inside it) with "%" doubled (specifiers). Variables are not
  // expanded in the program's own path, so "$" stays as it is.
  std::string quoted = "\"";
  for (const char c : path) {
    // The extra "%" goes in before the character itself: /opt/50%/run is written as /opt/50%%/run,
    // which systemd reads back as one "%".
    if (c == '%') quoted.push_back(c);
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // With Type=oneshot the service counts as running until the launcher exits. The timer's
  // OnUnitInactiveSec therefore measures from the end of a run, not from its start.
  return "[Unit]\n"
         "Description=Vantir Online background update\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" +
         quoted + " " + kBackgroundOption +
         "\n"
         "Nice=19\n"
         "IOSchedulingClass=idle\n";
}

// There is no Unit= line, so systemd starts the service whose name matches the timer's apart from
// the suffix: kSystemdServiceName and kSystemdTimerName must keep the same stem. OnUnitInactiveSec
// needs an earlier run to count from, and OnStartupSec provides the first.
std::string systemd_timer_text() {
  // A few minutes after log-in, then every four hours after the last run ended; the random
  // delay keeps players from all asking at the same moment.
  return "[Unit]\n"
         "Description=Keep Vantir Online up to date\n"
         "\n"
         "[Timer]\n"
         "OnStartupSec=3min\n"
         "OnUnitInactiveSec=4h\n"
         "RandomizedDelaySec=30min\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

// Quotes and backslashes are not refused here but left to desktop_entry_exec, so a launcher that
// systemd_service_text turns down can still get an autostart entry.
Result<std::string> autostart_entry_text(const fs::path& launcher) {
  if (auto sound = check_launcher_path(launcher); !sound) return sound.failure();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vantir Online background update\n"
         "Comment=Keeps Vantir Online up to date\n"
         "Exec=" +
         desktop_entry_exec(path_to_utf8(launcher)) + " " + kBackgroundOption +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

#ifndef _WIN32
namespace {

Result<fs::path> config_home() {
  // A relative XDG_CONFIG_HOME is ignored, as if it were not set; otherwise the files would land
  // wherever the process happens to be running.
  if (auto xdg = platform::env_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return *xdg;
  if (auto home = platform::home_dir()) return *home / ".config";
  return fail("cannot find the configuration folder: neither XDG_CONFIG_HOME nor a home folder");
}

// Runs `systemctl --user ARGS...`; true when it answered with success.
bool systemctl_user(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  platform::SpawnOptions options;
  options.program = "systemctl";
  options.args = std::move(args);
  const auto ran = platform::run_and_capture(options);
  // A command that could not be run and one that exits with an error both give false. Registration
  // then falls back to the autostart entry.
  return ran && ran->exit_code == 0;
}

Status write_text(const fs::path& file, std::string_view text) {
  std::error_code error;
  // The error is not looked at: if the folder is still missing, the write below fails and reports
  // it.
  fs::create_directories(file.parent_path(), error);
  if (auto written = platform::write_file_atomically(file, text); !written) {
    return fail("cannot write " + path_to_utf8(file) + ": " + written.error());
  }
  return {};
}

Status remove_file(const fs::path& file) {
  std::error_code error;
  // A file that is not there sets no error, so removing it again succeeds. Both registering and
  // unregistering rely on this.
  fs::remove(file, error);
  if (error) return fail("cannot remove " + path_to_utf8(file) + ": " + error.message());
  return {};
}

}  // namespace

Result<BackgroundRegistration> register_background_run(const fs::path& launcher) {
  // A path systemd cannot start takes the autostart entry.
  auto service = systemd_service_text(launcher);
  auto entry = autostart_entry_text(launcher);
  // The entry needs just the basic path check, which the service text needs too, so a failure here
  // means neither form is possible. Returning now leaves the disk untouched. A failed service
  // text, by contrast, merely rules out the timer.
  if (!entry) return entry.failure();
  auto config = config_home();
  if (!config) return config.failure();
  const fs::path units = *config / "systemd" / "user";
  const fs::path autostart = *config / "autostart" / kAutostartName;

  // A user manager that answers runs the timer; the autostart entry would start a second run.
  if (service && systemctl_user({"show-environment"})) {
    if (auto written = write_text(units / kSystemdServiceName, *service); !written) {
      return written.failure();
    }
    if (auto written = write_text(units / kSystemdTimerName, systemd_timer_text()); !written) {
      return written.failure();
    }
    // The reload comes first so that the manager knows the files just written. "enable" links the
    // timer for later log-ins and "--now" starts it in this session as well.
    if (systemctl_user({"daemon-reload"}) &&
        systemctl_user({"enable", "--now", kSystemdTimerName})) {
      // The older autostart entry goes only once the timer is accepted, so a refused timer does
      // not cost the player a working registration.
      if (auto removed = remove_file(autostart); !removed) return removed.failure();
      return BackgroundRegistration::systemd_timer;
    }
    // The manager would not take it: the autostart entry below instead.
    (void)remove_file(units / kSystemdServiceName);
    (void)remove_file(units / kSystemdTimerName);
  }
  if (auto written = write_text(autostart, *entry); !written) return written.failure();
  return BackgroundRegistration::autostart_entry;
}

bool background_run_registered_for(const fs::path& launcher) {
  const auto config = config_home();
  if (!config) return false;
  // Takes the expected text as a Result, so that a launcher path the text functions refuse simply
  // counts as not registered.
  const auto holds = [](const fs::path& file, const Result<std::string>& text) {
    if (!text) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::string there{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return there == *text;
  };
  const fs::path units = *config / "systemd" / "user";
  // The timer file decides which form is in force; when it exists, the autostart entry is not
  // consulted. The service file is the one compared because the timer's text does not contain the
  // launcher path.
  if (fs::exists(units / kSystemdTimerName)) {
    return holds(units / kSystemdServiceName, systemd_service_text(launcher));
  }
  return holds(*config / "autostart" / kAutostartName, autostart_entry_text(launcher));
}

Status unregister_background_run() {
  auto config = config_home();
  if (!config) return config.failure();
  const fs::path units = *config / "systemd" / "user";
  // Remembered before the files are deleted, because the reload at the end depends on it too.
  const bool had_units = fs::exists(units / kSystemdTimerName);
  // This must precede the deletion: systemctl reads the unit's [Install] section to find the links
  // to take away. The result is ignored because the files are removed even when no manager
  // answers.
  if (had_units) (void)systemctl_user({"disable", "--now", kSystemdTimerName});
  Status outcome;
  for (const fs::path& file : {units / kSystemdTimerName, units / kSystemdServiceName,
                               *config / "autostart" / kAutostartName}) {
    // The first failure is kept and the loop goes on, so one file that cannot be removed does not
    // leave the others behind.
    if (auto removed = remove_file(file); !removed && outcome) outcome = removed;
  }
  if (had_units) (void)systemctl_user({"daemon-reload"});
  return outcome;
}

#else
namespace {

// COM pointers released by their owner.
template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  // For calls that return an interface through a pointer argument. The old pointer is overwritten
  // without a Release, so the holder must still be empty.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Owns a string in the form COM expects, with its length stored ahead of the characters; a plain
// wide literal lacks that and cannot be passed instead.
struct Bstr {
  BSTR s;
  explicit Bstr(const wchar_t* text) : s(::SysAllocString(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(s); }
};

std::string com_error(const char* what, HRESULT hr) {
  char code[16];
  // Eight hex digits with "0x" and the terminator take 11 of the 16 characters. The cast matches
  // %lX and shows a failure code, negative as an HRESULT, in its usual form, such as 0x80070005.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string("cannot register the background update: ") + what + " failed (" + code + ")";
}

// COM for this thread for the call's length; a thread that has it already keeps it.
struct ComScope {
  HRESULT hr;
  ComScope() : hr(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    // S_FALSE, for a thread that already had COM, is a success too and needs its own
    // CoUninitialize. If the thread uses another threading model, the call fails and there is
    // nothing to undo.
    if (SUCCEEDED(hr)) ::CoUninitialize();
  }
};

// Fills the two holders the caller owns, the service first because the folder comes from it. The
// pointer returned on success is just the address of `folder`, so callers test the result and go
// on using their own holder.
Result<Com<ITaskFolder>*> root_folder(Com<ITaskService>& service, Com<ITaskFolder>& folder) {
  HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskService, reinterpret_cast<void**>(service.out()));
  if (FAILED(hr)) return fail(com_error("starting the Task Scheduler", hr));
  VARIANT none;
  ::VariantInit(&none);
  // Four empty variants mean this computer and the current user, with no name or password given.
  hr = service->Connect(none, none, none, none);
  if (FAILED(hr)) return fail(com_error("connecting to the Task Scheduler", hr));
  Bstr root(L"\\");
  hr = service->GetFolder(root.s, folder.out());
  if (FAILED(hr)) return fail(com_error("opening the task folder", hr));
  return &folder;
}

// Text for an XML element.
std::wstring xml_text(std::wstring_view text) {
  // Each character is looked at once, so the "&" of an inserted entity is not escaped again: "R&D"
  // becomes "R&amp;D". Quotes pass unchanged, which is fine between tags but would not do inside
  // an attribute.
  std::wstring out;
  for (const wchar_t c : text) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The task in the scheduler's own XML form, which every version of the Task Scheduler reads:
// at log-on (a few minutes late, so the player's own programs start first) and every four
// hours, each start spread over half an hour so that players do not all ask at once.
std::wstring task_xml(const fs::path& launcher) {
  wchar_t user[257];
  DWORD size = 257;
  // The buffer holds a name of 256 characters and its terminator. If the name cannot be read, the
  // empty text makes the log-on trigger below leave out its UserId.
  const std::wstring user_id = ::GetUserNameW(user, &size) ? std::wstring(user) : std::wstring();
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  wchar_t start[32];
  // The format is fixed-width, so month 3 is written as 03. The result is 19 characters plus the
  // terminator, and without a zone suffix the scheduler takes it as local time.
  std::swprintf(start, 32, L"%04u-%02u-%02uT%02u:%02u:%02u", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond);
  // Widens the option one character at a time, which is correct as long as it stays plain ASCII.
  const std::wstring option(kBackgroundOption, kBackgroundOption + std::strlen(kBackgroundOption));
  std::wstring xml =
      L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      L"  <RegistrationInfo>\n"
      L"    <Author>Vantir Online</Author>\n"
      L"    <Description>Keeps Vantir Online up to date while the game is not running.</Description>\n"
      L"  </RegistrationInfo>\n"
      L"  <Triggers>\n"
      L"    <LogonTrigger>\n"
      L"      <Enabled>true</Enabled>\n";
  // Only this player's log-on: the task is theirs.
  if (!user_id.empty()) xml += L"      <UserId>" + xml_text(user_id) + L"</UserId>\n";
  // The repetition has no duration, so it goes on indefinitely, counted from the moment of
  // registration rather than from the end of the last run. The two triggers can fall together;
  // IgnoreNew then drops the second start. StartWhenAvailable makes up for a start missed while
  // the computer was off.
  xml += L"      <Delay>PT3M</Delay>\n"
         L"    </LogonTrigger>\n"
         L"    <TimeTrigger>\n"
         L"      <Repetition>\n"
         L"        <Interval>PT4H</Interval>\n"
         L"      </Repetition>\n"
         L"      <StartBoundary>" +
         std::wstring(start) +
         L"</StartBoundary>\n"
         L"      <Enabled>true</Enabled>\n"
         L"      <RandomDelay>PT30M</RandomDelay>\n"
         L"    </TimeTrigger>\n"
         L"  </Triggers>\n"
         L"  <Principals>\n"
         L"    <Principal id=\"Author\">\n"
         L"      <LogonType>InteractiveToken</LogonType>\n"
         L"      <RunLevel>LeastPrivilege</RunLevel>\n"
         L"    </Principal>\n"
         L"  </Principals>\n"
         L"  <Settings>\n"
         L"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         L"    <StartWhenAvailable>true</StartWhenAvailable>\n"
         L"    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>\n"
         L"    <Priority>7</Priority>\n"
         L"  </Settings>\n"
         L"  <Actions Context=\"Author\">\n"
         L"    <Exec>\n"
         L"      <Command>" +
         xml_text(launcher.native()) +
         L"</Command>\n"
         L"      <Arguments>" +
         option +
         L"</Arguments>\n"
         L"      <WorkingDirectory>" +
         xml_text(launcher.parent_path().native()) +
         L"</WorkingDirectory>\n"
         L"    </Exec>\n"
         L"  </Actions>\n"
         L"</Task>\n";
  return xml;
}

}  // namespace

Result<BackgroundRegistration> register_background_run(const fs::path& launcher) {
  if (!launcher.is_absolute()) {
    return fail("the launcher path " + path_to_utf8(launcher) + " is not absolute");
  }
  // Declared before the COM holders on purpose: locals are destroyed in reverse order, so the
  // interfaces are released before COM is closed for the thread. The other two functions below
  // keep the same order.
  ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  if (auto opened = root_folder(service, folder); !opened) return opened.failure();
  Bstr name(kScheduledTaskName);
  // The temporary wide string lives until the end of this statement, long enough for Bstr to copy
  // it.
  Bstr xml(task_xml(launcher).c_str());
  VARIANT none;
  ::VariantInit(&none);
  VARIANT no_password;
  ::VariantInit(&no_password);
  // A string variant with a null pointer stands for "no password"; the task runs with the token of
  // the player's own log-on, as the XML also says.
  no_password.vt = VT_BSTR;
  no_password.bstrVal = nullptr;
  Com<IRegisteredTask> registered;
  // TASK_CREATE_OR_UPDATE replaces a task of the same name, so a launcher that moved does not
  // leave a second task behind.
  const HRESULT hr = folder->RegisterTask(name.s, xml.s, TASK_CREATE_OR_UPDATE, none, no_password,
                                          TASK_LOGON_INTERACTIVE_TOKEN, none, registered.out());
  if (FAILED(hr)) return fail(com_error("registering the task", hr));
  return BackgroundRegistration::scheduled_task;
}

// A failure at any step answers false, which leads keep_background_registration to register again.
// Just the program path is compared, so unlike on Linux a change to the triggers or settings in
// task_xml does not by itself cause a new registration.
bool background_run_registered_for(const fs::path& launcher) {
  ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  if (!root_folder(service, folder)) return false;
  Bstr name(kScheduledTaskName);
  Com<IRegisteredTask> task;
  if (FAILED(folder->GetTask(name.s, task.out()))) return false;
  Com<ITaskDefinition> definition;
  if (FAILED(task->get_Definition(definition.out()))) return false;
  Com<IActionCollection> actions;
  if (FAILED(definition->get_Actions(actions.out()))) return false;
  Com<IAction> action;
  // The scheduler's collections count from 1, and task_xml writes a single action.
  if (FAILED(actions->get_Item(1, action.out()))) return false;
  Com<IExecAction> exec;
  if (FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(exec.out())))) {
    return false;
  }
  BSTR path = nullptr;
  if (FAILED(exec->get_Path(&path)) || path == nullptr) return false;
  // The string belongs to the caller once get_Path succeeds, so it is copied with its stored
  // length and then freed, before the comparison can return.
  const std::wstring registered(path, ::SysStringLen(path));
  ::SysFreeString(path);
  const std::wstring& wanted = launcher.native();
  // Compares without regard to case, as Windows file names do, and independently of the player's
  // language: C:\Games\a.exe and c:\games\A.exe count as the same launcher.
  return ::CompareStringOrdinal(registered.c_str(), static_cast<int>(registered.size()),
                                wanted.c_str(), static_cast<int>(wanted.size()),
                                TRUE) == CSTR_EQUAL;
}

Status unregister_background_run() {
  ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  if (auto opened = root_folder(service, folder); !opened) return opened.failure();
  Bstr name(kScheduledTaskName);
  const HRESULT hr = folder->DeleteTask(name.s, 0);
  // DeleteTask reports a missing task as an error; here that means there was nothing to remove, so
  // it counts as success.
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return fail(com_error("removing the task", hr));
  }
  return {};
}
#endif

}  // namespace vantir

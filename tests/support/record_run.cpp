// A stand-in program for tests that start other programs: it records how it was started (working
// folder, arguments, environment) in the file named by VANTIR_RECORD_FILE, writes a line to each
// output stream and exits with VANTIR_RECORD_EXIT (0 when unset).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

namespace {

// Everything the system hands a Windows program is UTF-16; the record is UTF-8.
std::string narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// The arguments as the C runtime would split the command line, in UTF-16.
std::string describe_start(int& argc) {
  std::string record = narrow(std::filesystem::current_path().c_str());
  record.push_back('\0');
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  record += std::to_string(argc - 1);
  record.push_back('\0');
  for (int i = 1; i < argc; ++i) {
    record += narrow(argv[i]);
    record.push_back('\0');
  }
  ::LocalFree(argv);
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    // Names such as "=C:" hold the per-drive folders, not variables.
    if (entry[0] == L'=') continue;
    record += narrow(entry);
    record.push_back('\0');
  }
  ::FreeEnvironmentStringsW(block);
  return record;
}

}  // namespace

int main() {
  // The same bytes on both systems: no CR added before the line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int argc = 0;
  const std::string record = describe_start(argc);
#else
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  std::string record = std::filesystem::current_path().string();
  record.push_back('\0');
  record += std::to_string(argc - 1);
  record.push_back('\0');
  for (int i = 1; i < argc; ++i) {
    record += argv[i];
    record.push_back('\0');
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    record += *entry;
    record.push_back('\0');
  }
#endif
  if (const char* target = std::getenv("VANTIR_RECORD_FILE")) {
    // Written beside and renamed, so a waiting test never reads half a record.
    const std::string partial = std::string(target) + ".partial";
    if (FILE* file = std::fopen(partial.c_str(), "wb")) {
      std::fwrite(record.data(), 1, record.size(), file);
      std::fclose(file);
      std::rename(partial.c_str(), target);
    }
  }
  std::printf("out:%d\n", argc - 1);
  std::fprintf(stderr, "err:%d\n", argc - 1);
  // A stand-in for a program that keeps running (a game) stays this many milliseconds.
  if (const char* stay = std::getenv("VANTIR_RECORD_STAY")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(stay)));
  }
  const char* code = std::getenv("VANTIR_RECORD_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}

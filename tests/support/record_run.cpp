// A stand-in program for tests that start other programs: it records how it was started (working
// folder, arguments, environment) in the file named by VANTIR_RECORD_FILE, writes a line to each
// output stream and exits with VANTIR_RECORD_EXIT (0 when unset).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
  const char* code = std::getenv("VANTIR_RECORD_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}

// The modification time that the verified cache records for a file.
#include <cstdint>
#include <filesystem>

#include "update/local_records.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace vantir {

uint64_t modified_seconds(const std::filesystem::path& file) {
#ifdef _WIN32
  // Straight from the last-write FILETIME: std::filesystem on this toolchain loses precision.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return 0;
  const uint64_t ticks =
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr uint64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
  if (ticks < kUnixEpochTicks) return 0;
  return (ticks - kUnixEpochTicks) / 10000000;
#else
  // One stat per file: verification calls this for every game file.
  struct stat info;
  if (::stat(file.c_str(), &info) != 0 || info.st_mtime < 0) return 0;
  return static_cast<uint64_t>(info.st_mtime);
#endif
}

}  // namespace vantir

// Files read and written in large pieces with the system's own error texts, metadata in one
// system call, and the replacing rename.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/result.h"

namespace vantir::platform {

struct FileInfo {
  uint64_t size = 0;
  // Last modification in whole seconds since 1970, rounded down; 0 before 1970.
  uint64_t modified = 0;
  bool directory = false;
  // A plain file: not a folder, device or pipe.
  bool regular = false;
  // POSIX permission bits; always 0 on Windows, which has no execute bit.
  uint32_t mode = 0;
};

// Metadata of the file a path names, following links; nothing when it cannot be read.
std::optional<FileInfo> file_info(const std::filesystem::path& path);

// True when the file lacks execute permission that the process's umask would grant a new
// program (never on Windows).
bool lacks_execute(const FileInfo& info);

// Adds the execute permission that the umask allows (Linux); nothing to do on Windows. Only a
// regular file is changed, never what a link at `path` points to: that fails.
Status grant_execute(const std::filesystem::path& path);

// How long a rename that another program's open handle blocks is tried again (Windows).
inline constexpr std::chrono::seconds kRenameRetryTime{3};

// Renames `from` to `to`, replacing a file that is already there (rename(2), MoveFileExW).
// On Windows a sharing violation or access denied is tried again for up to kRenameRetryTime.
// The error is the system's text.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// One open file; errors are the system's texts ("... (os error N)").
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Regular files only: a FIFO, socket or device at the path fails at once instead of blocking
  // or reading without end.
  static Result<File> open_read(const std::filesystem::path& path);
  // Creates or truncates the file for writing. An `executable` file also gets the execute
  // permission that the umask allows (Linux). Only for folders the launcher owns: it follows a
  // link at the path.
  static Result<File> create(const std::filesystem::path& path, bool executable);
  // Creates the file as a new regular file for writing, for folders that others can write into
  // (the game folder, the desktop). Whatever stands at the path (an old file, a link, a FIFO) is
  // removed first without following it, and a link planted after that is never followed, so
  // nothing outside the folder is written or chmodded. An `executable` file gets the execute
  // permission that the umask allows (Linux).
  static Result<File> create_new(const std::filesystem::path& path, bool executable);
  // Opens an existing file for writing after its last byte, keeping what it holds; a link at
  // the path is not followed.
  static Result<File> open_append(const std::filesystem::path& path);

  // Creates a new file that only its owner may read (0600 on Linux; on Windows the folder's
  // access rules apply). Unlike create_new it removes nothing: it fails when anything is already
  // there, a link included, so a secret is never written over a file or through a link.
  static Result<File> create_private(const std::filesystem::path& path);

  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<size_t> read(std::span<char> buffer);
  Status write_all(std::span<const char> data);
  // Closes the file; a failure here can mean data never reached the disk.
  Status close();

 private:
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

}  // namespace vantir::platform

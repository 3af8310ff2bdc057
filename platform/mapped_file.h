// A whole file mapped into memory: the old file a patch refers to, read in place, and the new
// file a patch is decoded into, so that neither needs a buffer as large as itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "base/result.h"

namespace vantir::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        file_(std::exchange(other.file_, -1)),
        mapping_(std::exchange(other.mapping_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      (void)close();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      file_ = std::exchange(other.file_, -1);
      mapping_ = std::exchange(other.mapping_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { (void)close(); }

  // A regular, non-empty file, read-only; others may still read, rename or delete it.
  static Result<MappedFile> open_read(const std::filesystem::path& path);
  // A new file of `size` bytes (more than 0), read-write, made as File::create_new makes one:
  // whatever stood at the path is removed without following it, and a link planted meanwhile
  // fails the creation.
  static Result<MappedFile> create_new(const std::filesystem::path& path, uint64_t size);
  // An existing regular file of exactly `size` bytes (more than 0), read-write: a part file an
  // earlier run left. A link, or a file of another size, is refused and left alone.
  static Result<MappedFile> open_existing(const std::filesystem::path& path, uint64_t size);

  std::span<const char> bytes() const { return {data_, size_}; }
  std::span<char> writable() { return {data_, size_}; }
  // Unmaps and closes the file; what was written reaches the file as any write does. The error
  // is the system's text.
  Status close();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  intptr_t file_ = -1;
  intptr_t mapping_ = 0;  // Windows: the section handle
};

}  // namespace vantir::platform

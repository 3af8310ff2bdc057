// zstd for the site's compressed objects: files compressed for publishing, and a streaming
// decoder that refuses more output than the file's size and windows larger than we allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantir {

// The largest back-reference window a compressed object may use (1 MiB): each file in flight
// then costs its decoder at most about this much, whatever the file's size.
inline constexpr int kObjectWindowLog = 20;

// Compresses the file `source` into the new file `target` at `level` with the object window.
// The error names the file ("cannot read {path}: ..." / "cannot write {path}: ...").
Status compress_file(const std::filesystem::path& source, const std::filesystem::path& target,
                     int level);

// The bytes of one zstd frame, at most `limit` of them (ZstdDecoder's rules); the error says what
// is wrong with the frame.
Result<std::string> decompress_bytes(std::string_view frame, uint64_t limit);

// Whether `bytes` compress at all: zstd's fastest level over samples of them (up to 16 pieces of
// 1 MiB spread over the whole) saves at least 1 %. The slow levels spend most of their time on
// data that does not (assets that are compressed already, noise) and gain next to nothing there.
bool compresses(std::span<const char> bytes);

// The level worth spending on `bytes` at `level`: the fast level 3 for data that does not
// compress (its patches and chunk objects come out the same size many times sooner).
int level_for(std::span<const char> bytes, int level);

// Compresses small pieces (a file's chunks) one zstd frame each, reusing one context; one
// compressor per thread.
class BlockCompressor {
 public:
  explicit BlockCompressor(int level);
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // One frame holding `bytes`, with its size declared. The error is zstd's text.
  Result<std::string> compress(std::span<const char> bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes the patch that turns `old_file` into `new_file` (zstd with the old file as dictionary and
// long-distance matching, the window wide enough for both) into the new file `target`. Neither
// file is read into memory: both are mapped. Empty files have no patch.
Status create_patch(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                    const std::filesystem::path& target, int level);

// Applies a patch as its bytes arrive: the old file is the dictionary, and the output is
// decoded straight into `out` (a mapped part file exactly as long as the file), which also
// serves as the decoder's window, so nothing as large as the file is allocated. More output
// than `out` holds is refused at once.
class PatchDecoder {
 public:
  PatchDecoder(std::span<const char> old_file, std::span<char> out);
  ~PatchDecoder();
  PatchDecoder(const PatchDecoder&) = delete;
  PatchDecoder& operator=(const PatchDecoder&) = delete;

  Status feed(const char* data, size_t size);
  bool finished() const { return finished_; }
  uint64_t produced() const { return produced_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::span<const char> old_;
  std::span<char> out_;
  uint64_t produced_ = 0;
  bool finished_ = false;
};

// One object's bytes in, the file's bytes out, as they arrive. Refuses a stream that would
// give more than `max_output` bytes (at once, before the bytes are handed on), a window past
// kObjectWindowLog, trailing data after the frame, and corrupt input.
class ZstdDecoder {
 public:
  explicit ZstdDecoder(uint64_t max_output);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Decodes `size` bytes of the object; `out` receives each piece of output and returns false
  // to stop. The error is a short description ("corrupt data: ...", "more than N bytes").
  using Sink = std::function<bool(const char* data, size_t size)>;
  Status feed(const char* data, size_t size, const Sink& out);
  // True once the frame ended (and nothing followed it).
  bool finished() const { return finished_; }
  uint64_t produced() const { return produced_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t max_output_;
  uint64_t produced_ = 0;
  bool finished_ = false;
};

}  // namespace vantir

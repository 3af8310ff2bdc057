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

// The window of a patch from a file of `old_size` bytes to one of `new_size`: wide enough that
// the new file's end still reaches the old file's start, up to zstd's limit (2 GiB on 64-bit
// systems). Past the limit each byte reaches back that far only: content that moved further
// than that between the versions is sent again.
int patch_window_log(uint64_t old_size, uint64_t new_size);

// The piece of input one of zstd's worker threads takes at a time at `level`, for an object
// (`patch` false) or a patch (long-distance matching): zstd's own default, made explicit so the
// caller knows how many workers a file keeps busy.
uint64_t zstd_job_size(int level, bool patch);

// The worker threads worth giving zstd for `size` bytes on `cores` cores: none (the calling
// thread compresses) for a file of fewer than two jobs, or where libzstd was built without
// threads; else one per core, at most one per job.
unsigned zstd_workers_for(uint64_t size, int level, bool patch, unsigned cores);

// The workers worth giving a patch from a file of `old_size` bytes to one of `new_size`: zstd's
// workers copy the old file into a dictionary of their own and the new one into their buffer,
// where one thread reads both in place; so they are taken only where those copies stay within a
// quarter more than the new file's size (the old file a quarter of the new one at most), and the
// memory a patch takes stays near the tables of its level on one thread.
unsigned patch_workers_for(uint64_t old_size, uint64_t new_size, int level, unsigned cores);

// Compresses the file `source` into the new file `target` at `level` with the object window,
// with `workers` of zstd's threads (0: on the calling thread). The error names the file
// ("cannot read {path}: ..." / "cannot write {path}: ...").
Status compress_file(const std::filesystem::path& source, const std::filesystem::path& target,
                     int level, unsigned workers = 0);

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
// long-distance matching, patch_window_log's window) into the new file `target`, with `workers`
// of zstd's threads (0: on the calling thread). The old file is mapped, never read into memory;
// the new one is mapped too and, with workers, streamed into their buffer (as large as the new
// file at most). Empty files have no patch.
Status create_patch(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                    const std::filesystem::path& target, int level, unsigned workers = 0);

// create_patch's patch of files held in memory, on the calling thread, reusing one zstd context
// (one per thread): for small files, which cost more to map and unmap than to read.
class PatchCompressor {
 public:
  PatchCompressor();
  ~PatchCompressor();
  PatchCompressor(const PatchCompressor&) = delete;
  PatchCompressor& operator=(const PatchCompressor&) = delete;

  // The patch that turns `old_bytes` into `new_bytes`. The error is zstd's text.
  Result<std::string> patch(std::span<const char> old_bytes, std::span<const char> new_bytes,
                            int level);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Applies a patch as its bytes arrive: the old file is the dictionary, and the output is
// decoded straight into `out` (a mapped part file exactly as long as the file), which also
// serves as the decoder's window, so nothing as large as the file is allocated whatever window
// the patch declares (any up to zstd's limit: patches are made with windows that cover both
// files). More output than `out` holds is refused at once.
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

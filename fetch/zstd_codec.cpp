// Compression of published files and the decoder of the launcher's compressed route, on libzstd.
#include "fetch/zstd_codec.h"

#define ZSTD_STATIC_LINKING_ONLY  // stable in and out buffers, the widest window
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "release/manifest.h"

namespace vantir {

namespace fs = std::filesystem;

namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Asks for `workers` of zstd's threads, cutting the input into `job_size` pieces; where the
// library has no threads the calling thread compresses. Whether workers were taken.
bool use_workers(ZSTD_CCtx* cctx, unsigned workers, uint64_t job_size) {
  if (workers == 0) return false;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(workers)))) {
    return false;
  }
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(job_size));
  return true;
}

}  // namespace

int patch_window_log(uint64_t old_size, uint64_t new_size) {
  int window_log = kObjectWindowLog;
  while (window_log < ZSTD_WINDOWLOG_MAX && (uint64_t{1} << window_log) < old_size + new_size) {
    ++window_log;
  }
  return window_log;
}

uint64_t zstd_job_size(int level, bool patch) {
  // zstdmt's rule: with long-distance matching the window is oversized, so the job follows the
  // match finder's own reach (its cycle); else four windows.
  const ZSTD_compressionParameters params = ZSTD_getCParams(level, 0, 0);
  unsigned log = kObjectWindowLog + 2;
  if (patch) {
    const unsigned cycle = params.chainLog - (params.strategy >= ZSTD_btlazy2 ? 1 : 0);
    log = std::max(21u, cycle + 3);
  }
  return uint64_t{1} << std::min(log, 29u);
}

unsigned zstd_workers_for(uint64_t size, int level, bool patch, unsigned cores) {
  static const int most = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound;
  const uint64_t job = zstd_job_size(level, patch);
  if (cores < 2 || most < 2 || size < 2 * job) return 0;
  const uint64_t jobs = (size + job - 1) / job;
  return static_cast<unsigned>(std::min<uint64_t>({cores, jobs, static_cast<uint64_t>(most)}));
}

unsigned patch_workers_for(uint64_t old_size, uint64_t new_size, int level, unsigned cores) {
  if (old_size > new_size / 4) return 0;
  return zstd_workers_for(new_size, level, true, cores);
}

Status compress_file(const fs::path& source, const fs::path& target, int level, unsigned workers) {
  const std::string in_name = path_to_utf8(source);
  const std::string out_name = path_to_utf8(target);
  auto in = platform::File::open_read(source);
  if (!in) return fail("cannot read " + in_name + ": " + in.error());
  auto out = platform::File::create_new(target, false);
  if (!out) return fail("cannot write " + out_name + ": " + out.error());
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("cannot compress " + in_name + ": out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kObjectWindowLog);
  // The SHA-256 of the result is what the launcher checks; zstd's own would only cost time.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
  use_workers(cctx.get(), workers, zstd_job_size(level, false));
  if (const auto info = platform::file_info(source)) {
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), info->size);
  }
  std::vector<char> input(ZSTD_CStreamInSize());
  std::vector<char> output(ZSTD_CStreamOutSize());
  for (;;) {
    const auto got = in->read(std::span<char>(input.data(), input.size()));
    if (!got) return fail("cannot read " + in_name + ": " + got.error());
    const bool last = *got == 0;
    ZSTD_inBuffer pending{input.data(), *got, 0};
    for (;;) {
      ZSTD_outBuffer produced{output.data(), output.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx.get(), &produced, &pending,
                                               last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) {
        return fail("cannot compress " + in_name + ": " + ZSTD_getErrorName(left));
      }
      if (auto put = out->write_all(std::span<const char>(output.data(), produced.pos)); !put) {
        return fail("cannot write " + out_name + ": " + put.error());
      }
      if (last ? left == 0 : pending.pos == pending.size) break;
    }
    if (last) break;
  }
  if (auto closed = out->close(); !closed) {
    return fail("cannot write " + out_name + ": " + closed.error());
  }
  return {};
}

Result<std::string> decompress_bytes(std::string_view frame, uint64_t limit) {
  std::string out;
  ZstdDecoder decoder(limit);
  auto decoded = decoder.feed(frame.data(), frame.size(), [&](const char* data, size_t size) {
    out.append(data, size);
    return true;
  });
  if (!decoded) return decoded.failure();
  if (!decoder.finished()) return fail("it ends early");
  return out;
}

bool compresses(std::span<const char> bytes) {
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr size_t kPieces = 16;
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return true;
  // Sized for the pieces taken and left unfilled: zeroing a whole piece's room for each of a
  // release's thousands of small files cost more than compressing them.
  const size_t room = ZSTD_compressBound(std::min(kPiece, bytes.size()));
  const auto out = std::make_unique_for_overwrite<char[]>(room);
  const size_t pieces = std::min(kPieces, (bytes.size() + kPiece - 1) / kPiece);
  uint64_t in = 0;
  uint64_t made = 0;
  for (size_t i = 0; i < pieces; ++i) {
    // Spread over the file: its start, its end and evenly between.
    const size_t length = std::min(kPiece, bytes.size());
    const size_t at =
        pieces == 1 ? 0 : (bytes.size() - length) / (pieces - 1) * i;
    const size_t size =
        ZSTD_compressCCtx(cctx.get(), out.get(), room, bytes.data() + at, length, 1);
    if (ZSTD_isError(size)) return true;
    in += length;
    made += size;
  }
  return made * 100 < in * 99;
}

int level_for(std::span<const char> bytes, int level) {
  return level > 3 && !compresses(bytes) ? 3 : level;
}

struct BlockCompressor::Impl {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx{ZSTD_createCCtx()};
  int level = 0;
};

BlockCompressor::BlockCompressor(int level) : impl_(std::make_unique<Impl>()) {
  impl_->level = level;
}
BlockCompressor::~BlockCompressor() = default;

Result<std::string> BlockCompressor::compress(std::span<const char> bytes) {
  ZSTD_CCtx* cctx = impl_->cctx.get();
  if (!cctx) return fail("out of memory");
  // A piece the fastest level cannot shrink by 1 % is kept at that level: the slow ones would
  // spend a hundred times as long for next to nothing.
  int level = impl_->level;
  if (level > 1) {
    std::string quick(ZSTD_compressBound(bytes.size()), '\0');
    const size_t made = ZSTD_compressCCtx(cctx, quick.data(), quick.size(), bytes.data(),
                                          bytes.size(), 1);
    if (!ZSTD_isError(made) && made * 100 >= bytes.size() * 99) {
      quick.resize(made);
      return quick;
    }
  }
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, kObjectWindowLog);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const size_t made = ZSTD_compress2(cctx, out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(made)) return fail(ZSTD_getErrorName(made));
  out.resize(made);
  return out;
}

namespace {

// Sets `cctx` up for the patch from `old_bytes` to `new_size` bytes (create_patch's parameters).
Status start_patch(ZSTD_CCtx* cctx, std::span<const char> old_bytes, uint64_t new_size, int level,
                   unsigned workers) {
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, patch_window_log(old_bytes.size(), new_size));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  // The workers copy what they have not finished into a buffer of their own; on one thread the
  // input is the whole file in place, unchanging, and no copy of it is buffered.
  if (!use_workers(cctx, workers, zstd_job_size(level, true))) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1);
  }
  ZSTD_CCtx_setPledgedSrcSize(cctx, new_size);
  if (const size_t ref = ZSTD_CCtx_refPrefix(cctx, old_bytes.data(), old_bytes.size());
      ZSTD_isError(ref)) {
    return fail(std::string("cannot make a patch: ") + ZSTD_getErrorName(ref));
  }
  return {};
}

}  // namespace

Status create_patch(const fs::path& old_file, const fs::path& new_file, const fs::path& target,
                    int level, unsigned workers) {
  auto old_map = platform::MappedFile::open_read(old_file);
  if (!old_map) return fail("cannot read " + path_to_utf8(old_file) + ": " + old_map.error());
  auto new_map = platform::MappedFile::open_read(new_file);
  if (!new_map) return fail("cannot read " + path_to_utf8(new_file) + ": " + new_map.error());
  const std::string out_name = path_to_utf8(target);
  auto out = platform::File::create_new(target, false);
  if (!out) return fail("cannot write " + out_name + ": " + out.error());
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("cannot make a patch: out of memory");
  const std::span<const char> new_bytes = new_map->bytes();
  if (auto started = start_patch(cctx.get(), old_map->bytes(), new_bytes.size(), level, workers);
      !started) {
    return started;
  }
  std::vector<char> output(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{new_bytes.data(), new_bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer produced{output.data(), output.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx.get(), &produced, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      return fail("cannot make a patch for " + path_to_utf8(new_file) + ": " +
                  ZSTD_getErrorName(left));
    }
    if (auto put = out->write_all(std::span<const char>(output.data(), produced.pos)); !put) {
      return fail("cannot write " + out_name + ": " + put.error());
    }
    if (left == 0) break;
  }
  if (auto closed = out->close(); !closed) {
    return fail("cannot write " + out_name + ": " + closed.error());
  }
  return {};
}

struct PatchCompressor::Impl {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx{ZSTD_createCCtx()};
};

PatchCompressor::PatchCompressor() : impl_(std::make_unique<Impl>()) {}
PatchCompressor::~PatchCompressor() = default;

Result<std::string> PatchCompressor::patch(std::span<const char> old_bytes,
                                           std::span<const char> new_bytes, int level) {
  ZSTD_CCtx* cctx = impl_->cctx.get();
  if (!cctx) return fail("out of memory");
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (auto started = start_patch(cctx, old_bytes, new_bytes.size(), level, 0); !started) {
    return started.failure();
  }
  std::string out(ZSTD_compressBound(new_bytes.size()), '\0');
  ZSTD_inBuffer in{new_bytes.data(), new_bytes.size(), 0};
  ZSTD_outBuffer produced{out.data(), out.size(), 0};
  for (;;) {
    const size_t left = ZSTD_compressStream2(cctx, &produced, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
    if (left == 0) break;
    // Frame headers beyond the bound: room for what zstd says is left.
    out.resize(out.size() + left);
    produced.dst = out.data();
    produced.size = out.size();
  }
  out.resize(produced.pos);
  return out;
}

struct PatchDecoder::Impl {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ~Impl() { ZSTD_freeDCtx(dctx); }
};

PatchDecoder::PatchDecoder(std::span<const char> old_file, std::span<char> out)
    : impl_(std::make_unique<Impl>()), old_(old_file), out_(out) {
  if (!impl_->dctx) return;
  // Any window a patch may have: the output is the part file, so the window costs no memory.
  ZSTD_DCtx_setParameter(impl_->dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
  // The output is the whole file, in place: it is the decoder's window, so none is allocated.
  ZSTD_DCtx_setParameter(impl_->dctx, ZSTD_d_stableOutBuffer, 1);
  ZSTD_DCtx_refPrefix(impl_->dctx, old_.data(), old_.size());
}

PatchDecoder::~PatchDecoder() = default;

Status PatchDecoder::feed(const char* data, size_t size) {
  if (!impl_->dctx) return fail("out of memory");
  if (size == 0) return {};
  if (finished_) return fail("corrupt data: bytes after the end of the frame");
  ZSTD_inBuffer in{data, size, 0};
  ZSTD_outBuffer out{out_.data(), out_.size(), static_cast<size_t>(produced_)};
  while (in.pos < in.size) {
    const size_t before = out.pos;
    const size_t hint = ZSTD_decompressStream(impl_->dctx, &out, &in);
    produced_ = out.pos;
    if (ZSTD_isError(hint)) {
      if (ZSTD_getErrorCode(hint) == ZSTD_error_dstSize_tooSmall) {
        return fail("more than the expected " + std::to_string(out_.size()) + " bytes");
      }
      return fail(std::string("corrupt data: ") + ZSTD_getErrorName(hint));
    }
    if (hint == 0) {
      finished_ = true;
      if (in.pos < in.size) return fail("corrupt data: bytes after the end of the frame");
      break;
    }
    // A full output with input left: the frame wants to write past the file's end.
    if (out.pos == out.size && out.pos == before && in.pos < in.size) {
      return fail("more than the expected " + std::to_string(out_.size()) + " bytes");
    }
  }
  return {};
}

struct ZstdDecoder::Impl {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<char> buffer = std::vector<char>(kReadBufferSize);
  ~Impl() { ZSTD_freeDCtx(dctx); }
};

ZstdDecoder::ZstdDecoder(uint64_t max_output)
    : impl_(std::make_unique<Impl>()), max_output_(max_output) {
  if (impl_->dctx) ZSTD_DCtx_setParameter(impl_->dctx, ZSTD_d_windowLogMax, kObjectWindowLog);
}

ZstdDecoder::~ZstdDecoder() = default;

Status ZstdDecoder::feed(const char* data, size_t size, const Sink& out) {
  if (!impl_->dctx) return fail("out of memory");
  if (size == 0) return {};
  if (finished_) return fail("corrupt data: bytes after the end of the frame");
  ZSTD_inBuffer in{data, size, 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer produced{impl_->buffer.data(), impl_->buffer.size(), 0};
    const size_t hint = ZSTD_decompressStream(impl_->dctx, &produced, &in);
    if (ZSTD_isError(hint)) return fail(std::string("corrupt data: ") + ZSTD_getErrorName(hint));
    if (produced.pos > max_output_ - produced_) {
      return fail("more than the expected " + std::to_string(max_output_) + " bytes");
    }
    produced_ += produced.pos;
    if (produced.pos > 0 && !out(impl_->buffer.data(), produced.pos)) return fail("stopped");
    if (hint == 0) {
      finished_ = true;
      if (in.pos < in.size) return fail("corrupt data: bytes after the end of the frame");
      break;
    }
    // The decoder holds more output for the next call.
    if (produced.pos == produced.size) continue;
  }
  // Output still held inside the decoder after the input ran out.
  while (!finished_) {
    ZSTD_inBuffer none{nullptr, 0, 0};
    ZSTD_outBuffer produced{impl_->buffer.data(), impl_->buffer.size(), 0};
    const size_t hint = ZSTD_decompressStream(impl_->dctx, &produced, &none);
    if (ZSTD_isError(hint)) return fail(std::string("corrupt data: ") + ZSTD_getErrorName(hint));
    if (produced.pos == 0) break;
    if (produced.pos > max_output_ - produced_) {
      return fail("more than the expected " + std::to_string(max_output_) + " bytes");
    }
    produced_ += produced.pos;
    if (!out(impl_->buffer.data(), produced.pos)) return fail("stopped");
    if (hint == 0) finished_ = true;
  }
  return {};
}

}  // namespace vantir

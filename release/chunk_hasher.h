// SHA-256 of a stream fed in chunks, hashed on a second thread once the stream is long enough
// to pay for one, so that reading or receiving the next chunk overlaps hashing this one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sha256.h"

namespace vantir {

// Hashes chunks on a second thread while the caller reads the next ones. The caller fills
// kBuffers buffers in turn: add() returns once the chunk kBuffers - 1 submissions back is
// hashed, so the buffer it lived in may be refilled. One chunk waits queued behind the one being
// hashed, so the hashing thread goes straight on to it instead of waiting for the caller to
// wake. Small bodies are hashed in place: starting a thread per file would cost more than it
// saves.
class ChunkHasher {
 public:
  static constexpr size_t kBuffers = 3;
  // Bodies up to this size are hashed in place, so their bytes need not outlive add().
  static constexpr uint64_t kInlineBytes = uint64_t{1} << 20;

  ChunkHasher() = default;
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;
  ~ChunkHasher() {
    if (thread_.joinable()) stop();
  }

  // `data` must stay unchanged until kBuffers - 1 further add() calls or finish_hex() return.
  void add(const char* data, size_t size) {
    if (!thread_.joinable() && (inline_bytes_ < kInlineBytes || !start())) {
      sha_.update(data, size);
      inline_bytes_ += size;
      return;
    }
    const uint64_t next = submitted_ + 1;
    // The slot this chunk takes must have been hashed out of.
    if (next > kQueue) await_hashed(next - kQueue);
    slots_[next % kQueue] = Chunk{data, size};
    submitted_ = next;
    requested_.store(next, std::memory_order_release);
    wake();
  }

  std::string finish_hex() {
    if (thread_.joinable()) {
      await_hashed(submitted_);
      stop();
    }
    return sha_.finish_hex();
  }

 private:
  struct Chunk {
    const char* data = nullptr;
    size_t size = 0;
  };

  static constexpr uint64_t kQueue = kBuffers - 1;
  static constexpr uint64_t kStop = ~uint64_t{0};
  // Chunks take tens of microseconds; a short spin saves a sleep and wake-up on many of them.
  static constexpr int kSpins = 4000;

  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (...) {
      return false;  // No thread to be had: hash in place.
    }
  }

  void stop() {
    requested_.store(kStop, std::memory_order_release);
    wake();
    thread_.join();
  }

  // Sleeps until `value` is no longer `old`. Not std::atomic::wait: where libstdc++ 12 has no
  // futex (mingw-w64) it can miss a notify, and both threads would then sleep for good.
  void sleep_while(const std::atomic<uint64_t>& value, uint64_t old) {
    std::unique_lock lock(wake_mutex_);
    wake_.wait(lock, [&] { return value.load(std::memory_order_acquire) != old; });
  }

  // After a store: a sleeper has either seen the new value under the lock or is waiting.
  void wake() {
    { const std::lock_guard lock(wake_mutex_); }
    wake_.notify_all();
  }

  void await_hashed(uint64_t count) {
    for (int spin = 0;; ++spin) {
      const uint64_t done = hashed_.load(std::memory_order_acquire);
      if (done >= count) return;
      if (spin >= kSpins) sleep_while(hashed_, done);
    }
  }

  void run() {
    uint64_t seen = 0;
    for (int spin = 0;; ++spin) {
      const uint64_t wanted = requested_.load(std::memory_order_acquire);
      if (wanted == kStop) return;
      if (wanted == seen) {
        if (spin >= kSpins) sleep_while(requested_, seen);
        continue;
      }
      while (seen < wanted) {
        ++seen;
        const Chunk chunk = slots_[seen % kQueue];
        sha_.update(chunk.data, chunk.size);
        hashed_.store(seen, std::memory_order_release);
        wake();
      }
      spin = 0;
    }
  }

  platform::Sha256 sha_;
  uint64_t inline_bytes_ = 0;
  std::thread thread_;
  // A slot is written by the caller before `requested_` is raised past it, and read by the
  // thread after it sees that; the caller reuses it only once `hashed_` has passed it.
  Chunk slots_[kQueue];
  uint64_t submitted_ = 0;
  std::atomic<uint64_t> requested_{0};
  std::atomic<uint64_t> hashed_{0};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace vantir

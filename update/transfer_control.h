// What the player asks of a download while it runs, from another thread: a pause, and a speed
// limit shared by every transfer in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vantir {

class TransferControl {
 public:
  // Pausing stops the transfers in flight at once and keeps their part files; resuming
  // continues them with ranges.
  void pause() { set(paused_, true); }
  void resume() { set(paused_, false); }
  bool paused() const { return paused_.load(std::memory_order_acquire); }

  // Bytes a second over the whole run; none or 0: no limit.
  void set_max_rate(std::optional<uint64_t> bytes_per_second) {
    set(max_rate_, bytes_per_second.value_or(0));
  }
  std::optional<uint64_t> max_rate() const {
    const uint64_t rate = max_rate_.load(std::memory_order_acquire);
    if (rate == 0) return std::nullopt;
    return rate;
  }

  // The download loop's way to be woken when something changes; empty when none runs.
  void set_waker(std::function<void()> waker) {
    const std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

 private:
  template <class T, class V>
  void set(std::atomic<T>& field, V value) {
    field.store(value, std::memory_order_release);
    const std::lock_guard lock(mutex_);
    if (waker_) waker_();
  }

  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> max_rate_{0};
  std::mutex mutex_;
  std::function<void()> waker_;
};

}  // namespace vantir

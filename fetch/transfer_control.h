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

inline constexpr char kDownloadStoppedText[] = "The download was stopped.";
// A run whose checked files wait in their part files because the game runs.
inline constexpr char kGameRunningText[] =
    "Vantir Online is running. Close the game, then press Retry to update it.";

class TransferControl {
 public:
  // Pausing stops the transfers in flight at once and keeps their part files; resuming
  // continues them with ranges.
  void pause() { set(paused_, true); }
  void resume() { set(paused_, false); }
  // A stopped download holds as a paused one does, then ends instead of waiting.
  bool paused() const {
    return paused_.load(std::memory_order_acquire) || stopped_.load(std::memory_order_acquire);
  }

  // Ends the download for good (the player uninstalls while it runs): the transfers in flight
  // stop, their part files are closed, and the download fails with kDownloadStoppedText.
  void stop() { set(stopped_, true); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // A new run starts neither paused nor stopped.
  void start_over() {
    stopped_.store(false, std::memory_order_release);
    resume();
  }

  // Bytes a second over the whole run; none or 0: no limit.
  void set_max_rate(std::optional<uint64_t> bytes_per_second) {
    set(max_rate_, bytes_per_second.value_or(0));
  }
  std::optional<uint64_t> max_rate() const {
    const uint64_t rate = max_rate_.load(std::memory_order_acquire);
    if (rate == 0) return std::nullopt;
    return rate;
  }

  // Whether a checked file may be moved over its target now: asked right before each one is.
  // No: the file stays whole in its part file (the next run moves it without fetching it), the
  // download goes on, and placement_refused() tells the run so. A running game's files are
  // never replaced under it.
  void set_placement_check(std::function<bool()> check) {
    const std::lock_guard lock(mutex_);
    placement_check_ = std::move(check);
    placement_refused_.store(false, std::memory_order_release);
  }
  bool may_place() {
    std::function<bool()> check;
    {
      const std::lock_guard lock(mutex_);
      check = placement_check_;
    }
    if (!check || check()) return true;
    placement_refused_.store(true, std::memory_order_release);
    return false;
  }
  bool placement_refused() const { return placement_refused_.load(std::memory_order_acquire); }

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
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> max_rate_{0};
  std::atomic<bool> placement_refused_{false};
  std::function<bool()> placement_check_;
  std::mutex mutex_;
  std::function<void()> waker_;
};

}  // namespace vantir

// What one download run learns of its sources and spends of its speed limit, kept across its
// stages (the index, the chunk lists, the chunks, the files): a source that failed to answer is
// not waited on again, and every byte of the run draws on one budget.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantir {

// The base, then the mirrors. A source that fails a request through its own fault (out of
// reach, silent, a broken answer) is set aside: every later request of the run goes to the
// next one first. Once all are set aside, they all get another chance.
class RunSources {
 public:
  explicit RunSources(std::vector<std::string> bases = {}) {
    for (std::string& base : bases) sources_.push_back({std::move(base), false});
  }

  size_t size() const { return sources_.size(); }
  bool empty() const { return sources_.empty(); }
  const std::string& base(size_t i) const { return sources_[i].base; }
  bool aside(size_t i) const { return sources_[i].aside; }
  void set_aside(size_t i) {
    if (i < sources_.size()) sources_[i].aside = true;
  }
  void forgive() {
    for (Source& source : sources_) source.aside = false;
  }
  // The first source not set aside (0 when all are).
  size_t first() const {
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (!sources_[i].aside) return i;
    }
    return 0;
  }
  // The sources a request tries in turn: those not set aside in their order, then the others.
  std::vector<size_t> order() const {
    std::vector<size_t> out;
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i].aside == (pass == 1)) out.push_back(i);
      }
    }
    return out;
  }

 private:
  struct Source {
    std::string base;
    bool aside = false;
  };
  std::vector<Source> sources_;
};

// The speed limit's bytes still to spend (below zero: owed), shared by every request of a run.
// Bytes count as they cross the network, compressed where they are.
class SpeedBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `bytes` when anything is left (the budget may go below zero by them); false when they
  // must wait.
  bool take(uint64_t rate, uint64_t bytes) {
    refill(rate);
    if (budget_ <= 0) return false;
    budget_ -= static_cast<double>(bytes);
    return true;
  }
  // How long until the budget has bytes again.
  std::chrono::milliseconds wait(uint64_t rate) {
    refill(rate);
    if (budget_ > 0) return std::chrono::milliseconds(0);
    const double seconds = -budget_ / static_cast<double>(rate);
    return std::chrono::milliseconds(1 + static_cast<long long>(seconds * 1000));
  }
  // What came before a pause says nothing about the budget after it.
  void restart() {
    refilled_.reset();
    budget_ = 0;
  }

 private:
  void refill(uint64_t rate) {
    const auto now = Clock::now();
    if (!refilled_) {
      refilled_ = now;
      return;
    }
    const double seconds = std::chrono::duration<double>(now - *refilled_).count();
    refilled_ = now;
    // A tenth of a second's worth may gather while nothing asks for it, so transfers held back
    // together share it rather than the first taking a burst.
    const double most = std::max(static_cast<double>(rate) / 10, 16384.0);
    budget_ = std::min(most, budget_ + static_cast<double>(rate) * seconds);
  }

  double budget_ = 0;
  std::optional<Clock::time_point> refilled_;
};

}  // namespace vantir

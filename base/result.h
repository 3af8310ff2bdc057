// Result<T>: a value or the message text for the player. Failures are values, never exceptions.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/message.h"

namespace vantir {

// The failure half of a Result: the complete message, with its fixed prefix and the cause.
// `said` is the same as a message for the player's language, where the failure has one; a
// prefix added on the way up (fail("prefix: " + r.error())) leaves it behind, and the English
// text is shown (model/language.h: shown_text).
struct Failure {
  std::string message;
  Message said{};
};

inline Failure fail(std::string message) {
  return Failure{std::move(message), {}};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure)                                               // NOLINT
      : data_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(data_).message; }
  Failure failure() const { return std::get<1>(data_); }
  const Message& said() const { return std::get<1>(data_).said; }

 private:
  std::variant<T, Failure> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure)  // NOLINT
      : failed_(true), message_(std::move(failure.message)), said_(std::move(failure.said)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return message_; }
  Failure failure() const { return Failure{message_, said_}; }
  const Message& said() const { return said_; }

 private:
  bool failed_ = false;
  std::string message_;
  Message said_;
};

using Status = Result<void>;

}  // namespace vantir

// A message for the player: what happened, as an identifier and named arguments. The text is
// made where it is shown, in the player's language (model/language.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantir {

struct MessageArg {
  enum class Kind : uint8_t {
    Text,   // shown as it is: a path, a version, a server's own error text
    Count,  // a whole number; the first one chooses the plural form
    Size,   // a byte count, shown as a size in the language's way ("142,0 MB")
  };
  std::string name;
  Kind kind = Kind::Text;
  std::string text;
  uint64_t number = 0;

  bool operator==(const MessageArg&) const = default;
};

// `id` is the English text with {named} placeholders (the catalogs' msgid); `plural` the
// English plural form when the text depends on a count. An empty id is no message.
struct Message {
  std::string id;
  std::string plural;
  std::vector<MessageArg> args;

  bool empty() const { return id.empty(); }
  bool operator==(const Message&) const = default;

  Message&& text(std::string name, std::string value) && {
    args.push_back({std::move(name), MessageArg::Kind::Text, std::move(value), 0});
    return std::move(*this);
  }
  Message&& count(std::string name, uint64_t value) && {
    args.push_back({std::move(name), MessageArg::Kind::Count, {}, value});
    return std::move(*this);
  }
  Message&& size(std::string name, uint64_t bytes) && {
    args.push_back({std::move(name), MessageArg::Kind::Size, {}, bytes});
    return std::move(*this);
  }
};

// The names xgettext looks for (locale/CMakeLists.txt): every message the code says is one of
// these calls with a literal, so the template can be extracted from the tree.
inline Message msg(std::string id) {
  return Message{std::move(id), {}, {}};
}
inline Message msg_plural(std::string one, std::string many, std::string count_name, uint64_t n) {
  return Message{std::move(one), std::move(many), {}}.count(std::move(count_name), n);
}

// Marks a fixed text kept in a table as a message id; the window shows it through tr().
constexpr std::string_view text_id(std::string_view id) {
  return id;
}

}  // namespace vantir

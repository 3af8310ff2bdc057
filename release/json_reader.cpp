// The token tree behind the record readers, built by RapidJSON's SAX reader, and the walker's
// reading rules and error texts.
#include "release/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace vantir::json {

namespace {

// Fills the flat tree. Offsets come from the stream position at each callback: just past a
// scalar, but still on the bracket for a container.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  // The builder keeps references only. `stream` must be the very stream the Reader consumes, since
  // each offset is read from it, and `nodes` and `pool` belong to the Document, which clears them
  // before each parse.
  TreeBuilder(std::string_view text, const rapidjson::MemoryStream& stream,
              std::vector<Node>& nodes, std::string& pool)
      : text_(text), stream_(stream), nodes_(nodes), pool_(pool) {}

  bool Null() {
    push(Kind::Null);
    return true;
  }
  bool Bool(bool b) {
    push(b ? Kind::True : Kind::False);
    return true;
  }
  // The narrower integer callbacks widen into the 64-bit ones, so a node is Negative only below
  // zero and Unsigned otherwise. "-5" becomes Negative -5, while "-0" becomes Unsigned 0, which
  // read_u64 accepts.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    // Only "-0" arrives here without being negative.
    if (i >= 0) return Uint64(static_cast<uint64_t>(i));
    // The value is stored through the returned reference at once: the next push may reallocate the
    // vector and leave the reference dangling.
    push(Kind::Negative).i = i;
    return true;
  }
  bool Uint64(uint64_t u) {
    push(Kind::Unsigned).u = u;
    return true;
  }
  // Besides fractions and exponents, RapidJSON reports integers too large for 64 bits here, so
  // read_u64 refuses 18446744073709551616 as a floating point value.
  bool Double(double d) {
    push(Kind::Double).d = d;
    return true;
  }
  // For the text `"ab"` the offset is 4 and the length 2, so `start` is 4 - 1 - 2 = 1, right after
  // the opening quote, and the node points into the source. For `"a\nb"`, with the escape written
  // out, the offset is 6 and the length 3: `start` is 2, the byte before it is `a`, and the value
  // goes to the pool.
  bool String(const char* s, rapidjson::SizeType length, bool) {
    Node& n = push(Kind::String);
    n.str.len = length;
    // Escapes always make the source longer than the value. So when the `length` bytes before
    // the closing quote hold no backslash and follow an opening quote, they are the value.
    const size_t start = n.offset - 1 - size_t{length};
    if (start > 0 && text_[start - 1] == '"' &&
        std::memchr(text_.data() + start, '\\', length) == nullptr) {
      n.in_source = true;
      n.str.pos = static_cast<uint32_t>(start);
      return true;
    }
    // An index rather than a pointer, because the pool may move as it grows.
    n.str.pos = static_cast<uint32_t>(pool_.size());
    pool_.append(s, length);
    return true;
  }
  // Keys are ordinary String nodes. This gives the key, value, key, value layout that
  // Document::count, read_map and read_record step through.
  bool Key(const char* s, rapidjson::SizeType length, bool copy) { return String(s, length, copy); }
  bool StartObject() { return open(Kind::Object); }
  bool StartArray() { return open(Kind::Array); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool too_deep() const { return too_deep_; }

 private:
  // The narrowing loses nothing: Document::parse refuses texts whose offsets would not fit in 32
  // bits.
  uint32_t at() const { return static_cast<uint32_t>(stream_.Tell()); }

  Node& push(Kind kind, uint32_t offset) {
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    n.offset = offset;
    return n;
  }
  Node& push(Kind kind) { return push(kind, at()); }
  bool open(Kind kind) {
    // With kMaxDepth containers already open the next one is refused. Returning false makes
    // RapidJSON stop with its general termination error, so the flag is what lets syntax_problem
    // name the cause.
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // Remembers the index, as the node itself may move; close() fills in its `box` once the
    // subtree is complete.
    open_.push_back(static_cast<uint32_t>(nodes_.size()));
    // Container callbacks come before the bracket is consumed.
    push(kind, at() + 1);
    return true;
  }
  bool close() {
    Node& n = nodes_[open_.back()];
    open_.pop_back();
    // In `[1,[2]]` the nodes are outer array 0, number 1, inner array 2 and number 3, so both
    // arrays get the end 4. An empty container ends at its own index plus one, which makes every
    // loop over its members stop at once.
    n.box.end = static_cast<uint32_t>(nodes_.size());
    n.box.close = at() + 1;
    return true;
  }

  std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  std::vector<Node>& nodes_;
  std::string& pool_;
  std::vector<uint32_t> open_;
  bool too_deep_ = false;
};

// NUL is not among these, so parse reports `{}` followed by a NUL byte as trailing characters.
bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string syntax_problem(rapidjson::ParseErrorCode code, std::string_view text, size_t offset,
                           bool too_deep) {
  using namespace rapidjson;
  if (code == kParseErrorTermination && too_deep) return "recursion limit exceeded";
  if (code == kParseErrorNumberTooBig) return "number out of range";
  // This test must come before text[offset] is read, since an input that breaks off is reported at
  // an offset equal to its size.
  if (offset >= text.size()) return "unexpected end of input";
  const auto byte = static_cast<unsigned char>(text[offset]);
  // RapidJSON reads a NUL byte as the end of the input; it is neither.
  if (byte == 0) return "unexpected NUL byte";
  switch (code) {
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorObjectMissName:
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid unicode escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate in unicode escape";
    case kParseErrorStringEscapeInvalid:
      return byte < 0x20 ? "control character in string" : "invalid escape";
    case kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in string";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    case kParseErrorValueInvalid:
      return "expected value";
    default:
      return "syntax error";
  }
}

// A short, printable rendering of a string value for error texts: the value may be huge or
// hold control characters.
std::string quote_for_message(std::string_view s) {
  constexpr size_t kShown = 40;
  std::string out = "\"";
  size_t end = std::min(s.size(), kShown);
  // Never cut a UTF-8 sequence in half.
  while (end < s.size() && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  for (char c : s.substr(0, end)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  // The ellipsis stands outside the closing quote, so it cannot be taken for part of the value.
  out += end < s.size() ? "\"…" : "\"";
  return out;
}

std::string double_text(double d) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
  std::string out(buffer, r.ptr);
  // std::to_chars writes 2.0 as "2", which would read like an integer in the message, so ".0" is
  // added. The `n` in the set keeps "inf" and "nan" as they are.
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string describe(std::string_view text, const Error& error) {
  const size_t offset = std::min(error.offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_break = before.rfind('\n');
  const size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return error.problem + " at line " + std::to_string(line) + " column " +
         std::to_string(offset - line_start + 1);
}

bool Document::parse(std::string_view text, Error& error) {
  text_ = text;
  // Clearing both lets one Document be parsed into again without old nodes or pooled strings
  // remaining.
  nodes_.clear();
  pool_.clear();
  // Nodes keep 32-bit offsets, including ones just past a token. Each node also takes at least one
  // byte of text, so node indexes fit under the same limit.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    error = {"document too large", 0};
    return false;
  }
  // Enough for typical records; grows for the rest.
  nodes_.reserve(text.size() / 16 + 16);

  // A MemoryStream takes a length, so `text` needs no terminating NUL.
  rapidjson::MemoryStream stream(text.data(), text.size());
  TreeBuilder builder(text, stream, nodes_, pool_);
  rapidjson::Reader reader;
  // The iterative mode keeps the parser's state off the call stack, so nesting cannot exhaust it.
  // Encoding validation means each string the tree holds is valid UTF-8.
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(stream,
                                                                                           builder);
  if (result.IsError()) {
    error = {syntax_problem(result.Code(), text, result.Offset(), builder.too_deep()),
             result.Offset()};
    return false;
  }
  // RapidJSON stops at a NUL byte as if the input ended there: only white space may follow.
  for (size_t i = stream.Tell(); i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      error = {"trailing characters", i};
      return false;
    }
  }
  return true;
}

bool Walker::fail(std::string problem, size_t offset) {
  // This overwrites what was there; the first error survives because callers stop at the first
  // false.
  error_ = {std::move(problem), offset};
  return false;
}

bool Walker::type_error(uint32_t index, std::string_view expected) {
  const Node& n = doc_[index];
  std::string what;
  switch (n.kind) {
    case Kind::Null:
      what = "null";
      break;
    case Kind::False:
      what = "boolean `false`";
      break;
    case Kind::True:
      what = "boolean `true`";
      break;
    case Kind::Negative:
      what = "integer `" + std::to_string(n.i) + "`";
      break;
    case Kind::Unsigned:
      what = "integer `" + std::to_string(n.u) + "`";
      break;
    case Kind::Double:
      what = "floating point `" + double_text(n.d) + "`";
      break;
    case Kind::String:
      what = "string " + quote_for_message(doc_.string(n));
      break;
    case Kind::Array:
      what = "sequence";
      break;
    case Kind::Object:
      what = "map";
      break;
  }
  // Scalars are reported at their last byte, containers at their opening bracket.
  return fail("invalid type: " + what + ", expected " + std::string(expected), n.offset - 1);
}

bool Walker::read_string(uint32_t index, std::string& out) {
  const Node& n = doc_[index];
  if (n.kind != Kind::String) return type_error(index, "a string");
  // Copies the bytes, so the result may outlive the Document and its text.
  out.assign(doc_.string(n));
  return true;
}

bool Walker::read_u64(uint32_t index, uint64_t& out) {
  const Node& n = doc_[index];
  // Strict on purpose of the record format: -1, 1.0 and "1" are each a type error, never
  // converted.
  if (n.kind != Kind::Unsigned) return type_error(index, "u64");
  out = n.u;
  return true;
}

bool Walker::read_bool(uint32_t index, bool& out) {
  const Node& n = doc_[index];
  if (n.kind != Kind::True && n.kind != Kind::False) return type_error(index, "a boolean");
  out = n.kind == Kind::True;
  return true;
}

bool Walker::read_string_list(uint32_t index, std::vector<std::string>& out) {
  // The element is added before it is read, so a failure leaves an unfinished entry in `out`.
  // read_document drops the whole result in that case.
  return read_list(index, "a sequence",
                   [&](uint32_t element) { return read_string(element, out.emplace_back()); });
}

bool Walker::length_error(uint32_t index, std::string_view expected) {
  const Node& n = doc_[index];
  size_t count = 0;
  // Stepping with next() counts direct elements only: `[1,[2,3]]` has length 2.
  for (uint32_t i = index + 1; i < n.box.end; i = doc_.next(i)) ++count;
  return fail("invalid length " + std::to_string(count) + ", expected " + std::string(expected),
              n.box.close - 1);
}

bool Walker::duplicate_field(uint32_t key_index, std::string_view key) {
  // The offset is that of the second occurrence of the key, at its closing quote.
  return fail("duplicate field `" + std::string(key) + "`", doc_[key_index].offset - 1);
}

bool Walker::missing_field(const Node& object, std::string_view key) {
  // Reported at the closing bracket, the first place where the field is known to be absent.
  return fail("missing field `" + std::string(key) + "`", object.box.close - 1);
}

bool Walker::invalid_length(uint32_t index, std::string_view name, size_t field_count) {
  // `field_count` is the length of the array form, without object-only fields. A ChunkRef array of
  // two gives "invalid length 2, expected struct ChunkRef with 5 elements".
  return length_error(index, "struct " + std::string(name) + " with " +
                                 std::to_string(field_count) +
                                 (field_count == 1 ? " element" : " elements"));
}

}  // namespace vantir::json

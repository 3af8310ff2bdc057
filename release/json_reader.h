// Strict JSON reading for the launcher's records: RapidJSON's SAX reader fills a flat token tree
// that keeps every member and its byte position, and the record readers walk that tree.
//
// A record reader is a pure function over bytes: parse a Document, walk it with a Walker, and
// every error comes back as "{problem} at line {line} column {column}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantir::json {

// Nesting deeper than this is refused while reading; no record comes near it.
inline constexpr size_t kMaxDepth = 128;

enum class Kind : uint8_t { Null, False, True, Negative, Unsigned, Double, String, Array, Object };

// One token. A container is followed by its members in document order (an object's as key,
// value pairs); `box.end` is the index just past its whole subtree.
struct Node {
  Kind kind = Kind::Null;
  // A string whose bytes stand unescaped in the source is not copied: it points there.
  bool in_source = false;
  // Byte offset just past the token (for a container: just past its opening bracket).
  uint32_t offset = 0;
  union {
    uint64_t u;
    int64_t i;
    double d;
    struct {
      uint32_t pos, len;  // in the source text or the document's string pool
    } str;
    struct {
      uint32_t end;    // node index past the subtree
      uint32_t close;  // byte offset just past the closing bracket
    } box;
  };
};
static_assert(sizeof(Node) == 16);

// A problem and the byte offset it is reported at.
struct Error {
  std::string problem;
  size_t offset = 0;
};

// "{problem} at line {line} column {column}" with 1-based line and column (columns count bytes).
std::string describe(std::string_view text, const Error& error);

class Document {
 public:
  // Reads exactly one JSON value; only JSON white space may follow it, up to text's real end.
  // False with `error` set when the text is not such a value. The document refers to `text`,
  // which must outlive it.
  bool parse(std::string_view text, Error& error);

  const Node& operator[](uint32_t index) const { return nodes_[index]; }
  std::string_view string(const Node& node) const {
    return (node.in_source ? text_ : std::string_view(pool_)).substr(node.str.pos, node.str.len);
  }
  // The number of elements or members of a container.
  size_t count(uint32_t index) const {
    size_t n = 0;
    for (uint32_t i = index + 1; i < nodes_[index].box.end; i = next(i)) ++n;
    return nodes_[index].kind == Kind::Object ? n / 2 : n;
  }
  // The index of the next sibling (just past the subtree at `index`).
  uint32_t next(uint32_t index) const {
    const Node& n = nodes_[index];
    return n.kind == Kind::Array || n.kind == Kind::Object ? n.box.end : index + 1;
  }

 private:
  std::string_view text_;
  std::vector<Node> nodes_;
  std::string pool_;
};

// One field of a record, in declaration order.
struct Field {
  std::string_view key;
  bool required;  // a missing member is an error
  // In the array form a missing trailing element takes the default instead of being an error.
  bool default_in_array;
  // A later addition read only from the object form: the array form keeps its old length, so
  // what it says (and its errors) stay the same. Such fields come last.
  bool object_only = false;
};

// Walks a Document with the reading rules. Every read_* returns false after recording the first
// error; the caller stops there.
class Walker {
 public:
  explicit Walker(const Document& doc) : doc_(doc) {}

  const Document& doc() const { return doc_; }
  const Error& error() const { return error_; }

  bool fail(std::string problem, size_t offset);
  // "invalid type: {what the node is}, expected {expected}" at the node.
  bool type_error(uint32_t index, std::string_view expected);

  bool read_string(uint32_t index, std::string& out);
  bool read_u64(uint32_t index, uint64_t& out);
  bool read_bool(uint32_t index, bool& out);
  bool read_string_list(uint32_t index, std::vector<std::string>& out);

  // A map: calls on_member(key, value_index) for every member in order.
  template <class F>
  bool read_map(uint32_t index, F&& on_member) {
    const Node& n = doc_[index];
    if (n.kind != Kind::Object) return type_error(index, "a map");
    for (uint32_t i = index + 1; i < n.box.end;) {
      if (!on_member(doc_.string(doc_[i]), i + 1)) return false;
      i = doc_.next(i + 1);
    }
    return true;
  }

  // A sequence: calls on_element(element_index) for every element.
  template <class F>
  bool read_list(uint32_t index, std::string_view expected, F&& on_element) {
    const Node& n = doc_[index];
    if (n.kind != Kind::Array) return type_error(index, expected);
    for (uint32_t i = index + 1; i < n.box.end; i = doc_.next(i)) {
      if (!on_element(i)) return false;
    }
    return true;
  }

  // A record as an object (any member order, unknown members skipped, duplicates and missing
  // required members refused) or as an array of its field values in declaration order.
  // read_field(field_number, value_index) reads one field. `name` is the record's type name.
  template <class F>
  bool read_record(uint32_t index, std::string_view name, std::span<const Field> fields,
                   F&& read_field) {
    const Node& n = doc_[index];
    if (n.kind == Kind::Object) {
      uint32_t seen = 0;
      for (uint32_t i = index + 1; i < n.box.end;) {
        const std::string_view key = doc_.string(doc_[i]);
        for (size_t f = 0; f < fields.size(); ++f) {
          if (fields[f].key != key) continue;
          if (seen & (1u << f)) return duplicate_field(i, key);
          seen |= 1u << f;
          if (!read_field(f, i + 1)) return false;
          break;
        }
        i = doc_.next(i + 1);
      }
      for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !(seen & (1u << f))) return missing_field(n, fields[f].key);
      }
      return true;
    }
    if (n.kind == Kind::Array) {
      size_t in_array = fields.size();
      while (in_array > 0 && fields[in_array - 1].object_only) --in_array;
      size_t count = 0;
      for (uint32_t i = index + 1; i < n.box.end; i = doc_.next(i), ++count) {
        if (count >= in_array) return invalid_length(index, name, in_array);
        if (!read_field(count, i)) return false;
      }
      for (size_t f = count; f < in_array; ++f) {
        if (!fields[f].default_in_array) return invalid_length(index, name, in_array);
      }
      return true;
    }
    return type_error(index, "struct " + std::string(name));
  }

  // "invalid length {count}, expected {expected}" at the array's closing bracket.
  bool length_error(uint32_t index, std::string_view expected);

 private:
  bool duplicate_field(uint32_t key_index, std::string_view key);
  bool missing_field(const Node& object, std::string_view key);
  bool invalid_length(uint32_t index, std::string_view name, size_t field_count);

  const Document& doc_;
  Error error_;
};

// Parses `text` and hands the root to read_root(walker, root_index, out). The error is
// "Failed to read JSON: {problem} at line {line} column {column}".
template <class T, class F>
Result<T> read_document(std::string_view text, F&& read_root) {
  try {
    Document doc;
    Error error;
    if (!doc.parse(text, error)) return fail("Failed to read JSON: " + describe(text, error));
    Walker walker(doc);
    T out{};
    if (!read_root(walker, uint32_t{0}, out)) {
      return fail("Failed to read JSON: " + describe(text, walker.error()));
    }
    return out;
  } catch (const std::bad_alloc&) {
    // A hostile document may hold more values than memory does.
    return fail("Failed to read JSON: out of memory");
  }
}

}  // namespace vantir::json

// Part files: where a body waits until its digest is checked, and how it replaces the target.
// The transfers themselves are in transfers.cpp.
#include "fetch/part_files.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "base/unicode.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "fetch/part_files.h"
#include "release/relative_path.h"
#include "release/release_index.h"

namespace vantir {

namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& path) {
  return path_to_utf8(path);
}

// The part name for a file name: its extension replaced by "part" (".config" has none).
template <class String>
String part_name(const String& name) {
  using Char = typename String::value_type;
  static constexpr Char kPart[] = {'.', 'p', 'a', 'r', 't', 0};
  const size_t dot = name.rfind(Char('.'));
  if (dot == String::npos || dot == 0) return name + kPart;
  return name.substr(0, dot) + kPart;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

namespace {

uint64_t name_hash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

}  // namespace

BuildNames::BuildNames(std::span<const FileEntry> build) {
  std::vector<std::string_view> components;
  std::string last_folder;
  for (const FileEntry& entry : build) {
    if (!split_relative_path(entry.path, components)) continue;
    hashes_.push_back(name_hash(path_key(components)));
    components.pop_back();
    // Files come folder by folder: a folder's chain is added once per run of its files.
    std::string folder = path_key(components);
    if (folder == last_folder) continue;
    last_folder = folder;
    while (!components.empty()) {
      hashes_.push_back(name_hash(path_key(components)));
      components.pop_back();
    }
  }
  std::sort(hashes_.begin(), hashes_.end());
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  hashes_.shrink_to_fit();
}

bool BuildNames::contains(std::string_view key) const {
  return std::binary_search(hashes_.begin(), hashes_.end(), name_hash(key));
}

// A download must never write into a file it has not verified (a target named x.part, another
// file of the build), nor two transfers into one part file.
fs::path part_path_avoiding(const fs::path& target, std::vector<std::string_view> components,
                            const BuildNames& taken,
                            const std::unordered_set<std::string>& busy, std::string* key_out) {
  const std::string own = path_key(components);
  const std::string name(components.back());
  components.pop_back();
  const std::string folder = components.empty() ? std::string() : path_key(components) + "/";
  for (int attempt = 0;; ++attempt) {
    std::string candidate = attempt == 0   ? part_name(name)
                            : attempt == 1 ? name + ".part"
                                           : name + "." + std::to_string(attempt - 1) + ".part";
    std::string key = folder + lowered(candidate);
    if (key != own && !taken.contains(key) && !taken.contains(key + ".sha256") &&
        !busy.contains(key)) {
      if (key_out != nullptr) *key_out = std::move(key);
      return target.parent_path() / utf8_to_path(candidate);
    }
  }
}

Status replace_target(const fs::path& part, const fs::path& target) {
  // The rename replaces an old target in one step, so the target never goes missing; only
  // what it cannot replace (an empty folder in its place, say) is removed first.
  if (!platform::rename_replace(part, target)) {
    std::error_code ignored;
    fs::remove(target, ignored);
    if (auto moved = platform::rename_replace(part, target); !moved) {
      return fail("cannot replace " + display(target) + ": " + moved.error());
    }
  }
  std::error_code ignored;
  fs::remove(part_record_path(part), ignored);
  return {};
}

fs::path part_record_path(const fs::path& part) {
  fs::path record = part;
  record += ".sha256";
  return record;
}

std::optional<PartRecord> read_part_record(const fs::path& part) {
  auto opened = platform::File::open_read(part_record_path(part));
  if (!opened) return std::nullopt;
  char text[128];
  const auto got = opened->read(std::span<char>(text, sizeof text));
  if (!got) return std::nullopt;
  std::string_view line(text, *got);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || !is_sha256_text(line.substr(0, space))) {
    // Unreadable: it says only that the bytes are of no known version.
    return PartRecord{std::string(), PartKind::patch};
  }
  PartRecord record{lowercase_digest(line.substr(0, space)), PartKind::plain};
  const std::string_view kind = line.substr(space + 1);
  if (kind == "plain") return record;
  record.kind = kind == "chunks" ? PartKind::chunks : PartKind::patch;
  return record;
}

Status write_part_record(const fs::path& part, const PartRecord& record) {
  const fs::path path = part_record_path(part);
  const char* kind = record.kind == PartKind::plain    ? "plain"
                     : record.kind == PartKind::chunks ? "chunks"
                                                       : "patch";
  const std::string line = lowercase_digest(record.sha256) + " " + kind + "\n";
  auto created = platform::File::create_new(path, false);
  if (!created) return fail("cannot write " + display(path) + ": " + created.error());
  if (auto put = created->write_all(line); !put) {
    return fail("cannot write " + display(path) + ": " + put.error());
  }
  if (auto closed = created->close(); !closed) {
    return fail("cannot write " + display(path) + ": " + closed.error());
  }
  return {};
}

void remove_part(const fs::path& part) {
  std::error_code ignored;
  fs::remove(part, ignored);
  fs::remove(part_record_path(part), ignored);
}

bool continues_as(const std::optional<PartRecord>& record, std::string_view sha256) {
  return !record ||
         (record->kind == PartKind::plain && record->sha256 == lowercase_digest(sha256));
}

namespace {
constexpr std::string_view kServerCopyStart = "The update server's copy of ";
constexpr std::string_view kServerCopyEnd =
    " is not the one its release names (a new release may be on its way); please try again";
}  // namespace

std::string server_copy_differs_text(std::string_view target) {
  std::string text(kServerCopyStart);
  text += target;
  text += kServerCopyEnd;
  return text;
}

bool is_server_copy_differs(std::string_view error) {
  return error.starts_with(kServerCopyStart) && error.ends_with(kServerCopyEnd);
}

fs::path part_path_for(const fs::path& target) {
  return target.parent_path() / part_name(target.filename().native());
}

}  // namespace vantir

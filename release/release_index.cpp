// Reading and writing the release index.
#include "release/release_index.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <vector>

#include "release/json_reader.h"

namespace vantir {
namespace {

using json::Field;
using json::Walker;

// The position of a name in each of these tables is the field number its read_record callback
// receives, so the tables and the callbacks below must change together. In kEntryFields, for
// example, "chunks" stands at 2 and parse_release_index tests for field 2; swapping two rows would
// file objects under the wrong route.
constexpr std::array<Field, 1> kIndexFields = {{{"files", true, false}}};
constexpr std::array<Field, 4> kEntryFields = {{{"zstd", false, false},
                                                {"patches", false, true},
                                                {"chunks", false, false},
                                                {"plain", false, false}}};
constexpr std::array<Field, 3> kPatchFields = {
    {{"from", true, false}, {"sha256", true, false}, {"size", true, false}}};
constexpr std::array<Field, 2> kObjectFields = {{{"sha256", true, false}, {"size", true, false}}};

// Checks the text before lowering it, so a bad digest is reported at its own place in the
// document. After a failure `out` may still hold the rejected text. Lowering here lets the digests
// inside entries be compared with plain ==.
bool read_digest(Walker& w, uint32_t index, std::string& out) {
  if (!w.read_string(index, out)) return false;
  if (!is_sha256_text(out)) return w.type_error(index, "a SHA-256 digest");
  out = lowercase_digest(out);
  return true;
}

bool read_object(Walker& w, uint32_t index, ObjectRef& out) {
  return w.read_record(index, "ObjectRef", kObjectFields, [&](size_t field, uint32_t value) {
    return field == 0 ? read_digest(w, value, out.sha256) : w.read_u64(value, out.size);
  });
}

}  // namespace

// Touches only A to F and keeps the length, so it can run on text that has not been checked: "3C"
// becomes "3c" and "xyz" stays as it is.
std::string lowercase_digest(std::string_view digest) {
  std::string out(digest);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts both cases, because callers lower the digest afterwards. The length test comes first, so
// empty text is refused.
bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<ReleaseIndex> parse_release_index(std::string_view text) {
  return json::read_document<ReleaseIndex>(text, [](Walker& w, uint32_t root, ReleaseIndex& out) {
    return w.read_record(root, "ReleaseIndex", kIndexFields, [&](size_t, uint32_t files) {
      return w.read_map(files, [&](std::string_view digest, uint32_t value) {
        // Map keys are free text to the reader, so their form is checked here. The error is placed
        // at the value, the only index the callback is given.
        if (!is_sha256_text(digest)) return w.type_error(value, "an entry under a SHA-256 digest");
        IndexEntry entry;
        const bool ok =
            w.read_record(value, "IndexEntry", kEntryFields, [&](size_t field, uint32_t member) {
              // emplace() creates the object before it is read, so a route is set exactly when its
              // member was read. If reading fails, the whole entry is abandoned with it.
              if (field == 0) return read_object(w, member, entry.zstd.emplace());
              if (field == 2) return read_object(w, member, entry.chunks.emplace());
              if (field == 3) return read_object(w, member, entry.plain.emplace());
              return w.read_list(member, "a sequence", [&](uint32_t element) {
                PatchRef& patch = entry.patches.emplace_back();
                return w.read_record(element, "PatchRef", kPatchFields, [&](size_t f, uint32_t v) {
                  switch (f) {
                    case 0:
                      return read_digest(w, v, patch.from);
                    case 1:
                      return read_digest(w, v, patch.object.sha256);
                    default:
                      return w.read_u64(v, patch.object.size);
                  }
                });
              });
            });
        if (!ok) return false;
        // A digest given twice keeps its last entry, as a map does.
        out.files.insert_or_assign(lowercase_digest(digest), std::move(entry));
        return true;
      });
    });
  });
}

std::string release_index_json(const ReleaseIndex& index) {
  // Iteration order of an unordered_map is unspecified, so pointers to its pairs are sorted by
  // digest instead of copying the entries. They stay valid because the map is not changed
  // meanwhile.
  std::vector<const std::pair<const std::string, IndexEntry>*> files;
  for (const auto& file : index.files) files.push_back(&file);
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->first < b->first; });
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  const auto string = [&](std::string_view s) {
    writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  writer.StartObject();
  writer.Key("files");
  writer.StartObject();
  // Routes an entry lacks are left out, not written as null or as an empty list, and an entry
  // without any route becomes {}. Names must match the field tables above, or parse_release_index
  // could not read them back.
  for (const auto* file : files) {
    string(file->first);
    writer.StartObject();
    if (const auto& zstd = file->second.zstd) {
      writer.Key("zstd");
      writer.StartObject();
      writer.Key("sha256");
      string(zstd->sha256);
      writer.Key("size");
      writer.Uint64(zstd->size);
      writer.EndObject();
    }
    if (!file->second.patches.empty()) {
      writer.Key("patches");
      writer.StartArray();
      for (const PatchRef& patch : file->second.patches) {
        writer.StartObject();
        writer.Key("from");
        string(patch.from);
        writer.Key("sha256");
        string(patch.object.sha256);
        writer.Key("size");
        writer.Uint64(patch.object.size);
        writer.EndObject();
      }
      writer.EndArray();
    }
    if (const auto& chunks = file->second.chunks) {
      writer.Key("chunks");
      writer.StartObject();
      writer.Key("sha256");
      string(chunks->sha256);
      writer.Key("size");
      writer.Uint64(chunks->size);
      writer.EndObject();
    }
    if (const auto& plain = file->second.plain) {
      writer.Key("plain");
      writer.StartObject();
      writer.Key("sha256");
      string(plain->sha256);
      writer.Key("size");
      writer.Uint64(plain->size);
      writer.EndObject();
    }
    writer.EndObject();
  }
  writer.EndObject();
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize());
}

uint64_t index_body_limit(size_t files) {
  constexpr uint64_t kPerFile = 8 << 10;
  // The cap is tested before multiplying, so a huge count cannot overflow. The cap equals 32768
  // shares of 8 KiB: 32767 files reach it exactly through the formula below, and larger counts
  // stop here. The extra share gives a release with no files 8 KiB.
  if (files >= kIndexBodyLimit / kPerFile) return kIndexBodyLimit;
  return kPerFile * (static_cast<uint64_t>(files) + 1);
}

std::string object_path(std::string_view sha256) {
  // Lowered first so that both spellings of a digest lead to one path: "AB12..." gives
  // "objects/ab/ab12...". The form is not checked here.
  const std::string digest = lowercase_digest(sha256);
  return "objects/" + digest.substr(0, 2) + "/" + digest;
}

}  // namespace vantir

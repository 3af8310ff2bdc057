// The release record (SITE/releases.json) and `vantirctl prune`.
#include "tools/prune.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "base/unicode.h"
#include "platform/atomic_write.h"
#include "platform/error_text.h"
#include "release/json_reader.h"
#include "release/manifest.h"
#include "release/chunks.h"
#include "release/release_index.h"
#include "fetch/zstd_codec.h"

namespace vantir::tools {
namespace {

namespace fs = std::filesystem;
using json::Field;
using json::Walker;

// Keeps the site's list of releases and removes the objects that no kept release names. New
// releases go at the end of the list, so pruning can count back from there to find the latest of
// each platform. Pruning has two phases: it turns the indexes to keep into a set of needed object
// paths, then lists the objects folder and deletes the files outside that set. A failure while the
// set is built returns before anything is deleted.
constexpr std::array<Field, 1> kRecordFields = {{{"releases", true, false}}};
// The order counts: load_release_record switches on a field's position here, 0 for the version, 1
// for the platform and the rest for the index.
constexpr std::array<Field, 3> kReleaseFields = {
    {{"version", true, false}, {"platform", true, false}, {"index", true, false}}};

// Binary, because the compressed chunk lists are read through here too and must arrive byte for
// byte. An empty file gives an empty text, not a failure.
Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + path_to_utf8(file));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<std::vector<PublishedRelease>> load_release_record(const fs::path& site) {
  const fs::path file = site / "releases.json";
  std::error_code error;
  if (!fs::exists(file, error)) return std::vector<PublishedRelease>{};
  auto text = read_file(file);
  if (!text) return text.failure();
  auto record = json::read_document<std::vector<PublishedRelease>>(
      *text, [](Walker& w, uint32_t root, std::vector<PublishedRelease>& out) {
        return w.read_record(root, "ReleaseRecord", kRecordFields, [&](size_t, uint32_t list) {
          return w.read_list(list, "a sequence", [&](uint32_t element) {
            // Added before its fields are read, and filled through the reference. If a field then
            // fails, the whole read fails, so a half-filled release is not returned.
            PublishedRelease& release = out.emplace_back();
            return w.read_record(element, "PublishedRelease", kReleaseFields,
                                 [&](size_t field, uint32_t value) {
                                   switch (field) {
                                     case 0:
                                       return w.read_string(value, release.version);
                                     case 1:
                                       return w.read_string(value, release.platform);
                                     default:
                                       return w.read_string(value, release.index);
                                   }
                                 });
          });
        });
      });
  if (!record) return fail("cannot read " + path_to_utf8(file) + ": " + record.error());
  return record;
}

// Loads, appends and rewrites, so a record that cannot be read is left as it is. Duplicates are
// not looked for here: publish_release refuses a version already recorded, and skips this call
// when it makes a pre-loaded release current.
Status record_release(const fs::path& site, const PublishedRelease& release) {
  auto releases = load_release_record(site);
  if (!releases) return releases.failure();
  releases->push_back(release);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  const auto string = [&](const std::string& s) {
    writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  writer.StartObject();
  writer.Key("releases");
  writer.StartArray();
  for (const PublishedRelease& r : *releases) {
    writer.StartObject();
    // These names must stay those of kReleaseFields, by which the record is read back.
    writer.Key("version");
    string(r.version);
    writer.Key("platform");
    string(r.platform);
    writer.Key("index");
    string(r.index);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  const fs::path file = site / "releases.json";
  if (auto written =
          platform::write_file_atomically(file, std::string_view(text.GetString(), text.GetSize()));
      !written) {
    return fail("cannot write " + path_to_utf8(file) + ": " + written.error());
  }
  return {};
}

Result<PruneSummary> prune_site(const fs::path& site, size_t keep) {
  if (keep == 0) return fail("--keep must be at least 1: the current release needs its objects");
  // A folder without a manifest or a release record was never published to: a mistyped path
  // must not be reported as a site with nothing to remove.
  std::error_code missing;
  if (!fs::exists(site / "manifest.json", missing) && !fs::exists(site / "releases.json", missing)) {
    return fail(path_to_utf8(site) +
                " is not a site: it holds neither manifest.json nor releases.json");
  }
  auto releases = load_release_record(site);
  if (!releases) return releases.failure();
  // The indexes that stay: the last `keep` of each platform, and whatever the manifest names.
  // The release before the current one always stays: a launcher that read its manifest may be
  // in the middle of its download, and finishes it from the objects its index names.
  const size_t kept_releases = std::max<size_t>(keep, 2);
  std::unordered_set<std::string> indexes;
  std::map<std::string, size_t> taken;
  // From the newest back. With `keep` 1 and a record of linux 1, windows 1, linux 2, linux 3, this
  // takes linux 3, linux 2 and windows 1, and passes over linux 1. A release without an index
  // still uses up a place.
  for (auto it = releases->rbegin(); it != releases->rend(); ++it) {
    if (taken[it->platform]++ < kept_releases && !it->index.empty()) indexes.insert(it->index);
  }
  if (auto text = read_file(site / "manifest.json")) {
    auto manifest = parse_manifest(*text);
    if (!manifest) {
      return fail("cannot read " + path_to_utf8(site / "manifest.json") + ": " + manifest.error());
    }
    for (const auto& [name, build] : manifest->platforms) {
      // The record alone is not enough, since pre-loads are recorded too: with release 1 current
      // and 2 and 3 pre-loaded after it, the last two are 2 and 3, and only the manifest still
      // names 1.
      if (build.index) indexes.insert(build.index->sha256);
    }
  }
  std::unordered_set<std::string> needed;
  for (const std::string& digest : indexes) {
    // Checked before the text from the record or manifest becomes part of a file path.
    if (!is_sha256_text(digest)) return fail("the release record names no digest: " + digest);
    const fs::path index_file = site / object_path(digest);
    auto text = read_file(index_file);
    // A kept release whose index is gone cannot say what it needs: nothing is removed.
    if (!text) return fail("cannot read " + path_to_utf8(index_file) + ": nothing was removed");
    auto index = parse_release_index(*text);
    if (!index) {
      return fail("cannot read " + path_to_utf8(index_file) + ": " + index.error() +
                  "; nothing was removed");
    }
    needed.insert(object_path(digest));
    for (const auto& [file, entry] : index->files) {
      if (entry.zstd) needed.insert(object_path(entry.zstd->sha256));
      if (entry.plain) needed.insert(object_path(entry.plain->sha256));
      for (const PatchRef& patch : entry.patches) needed.insert(object_path(patch.object.sha256));
      // Files and releases with the same content share a chunk list; a failed insert means it was
      // handled already. This stays last in the loop body, because the `continue` ends the work on
      // the entry.
      if (!entry.chunks || !needed.insert(object_path(entry.chunks->sha256)).second) continue;
      // The chunk list names the chunks; one that cannot be read stops the prune like an index.
      const fs::path list_file = site / object_path(entry.chunks->sha256);
      auto list_text = read_file(list_file);
      // Starts as a failure, so a list file that cannot be opened ends in the same error return as
      // one that cannot be unpacked or parsed.
      Result<ChunkList> list = fail("it is missing");
      if (list_text) {
        auto listed = decompress_bytes(*list_text, kChunkListBodyLimit);
        list = listed ? parse_chunk_list(*listed) : Result<ChunkList>(listed.failure());
      }
      if (!list) {
        return fail("cannot read " + path_to_utf8(list_file) + ": " + list.error() +
                    "; nothing was removed");
      }
      // The digest of the stored object, not `chunk.sha256`: publish_chunks names the object by
      // its compressed bytes, and the other digest is of the chunk's plain bytes.
      for (const ChunkRef& chunk : list->chunks) needed.insert(object_path(chunk.object.sha256));
    }
  }
  PruneSummary summary;
  std::error_code error;
  const fs::path objects = site / "objects";
  if (!fs::exists(objects, error)) return summary;
  // Collected first and removed after the walk, so the folder doesn't change under the iterator
  // and a listing that fails halfway removes nothing.
  std::vector<fs::path> doomed;
  for (auto it = fs::recursive_directory_iterator(objects, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    // Rebuilt from the last two names with "/", since the native path may use "\" on Windows. It
    // must match object_path's spelling, or needed objects would count as unneeded.
    const std::string relative = "objects/" + path_to_utf8(it->path().parent_path().filename()) +
                                 "/" + path_to_utf8(it->path().filename());
    if (needed.contains(relative)) {
      ++summary.kept;
    } else {
      doomed.push_back(it->path());
    }
  }
  if (error)
    return fail("cannot list " + path_to_utf8(objects) + ": " + platform::error_code_text(error));
  // Stops at the first file that cannot be removed; those before it stay removed. A later run
  // works out the needed set afresh and goes on with the rest.
  for (const fs::path& file : doomed) {
    const uint64_t size = fs::file_size(file, error);
    if (!fs::remove(file, error) || error) {
      return fail("cannot remove " + path_to_utf8(file) + ": " + platform::error_code_text(error));
    }
    ++summary.removed;
    summary.removed_bytes += size;
  }
  return summary;
}

}  // namespace vantir::tools

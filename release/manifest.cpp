// Reading the update manifest with the strict record rules, and the rules applied to its records.
#include "release/manifest.h"

#include <algorithm>
#include <array>
#include <limits>

#include "release/json_reader.h"

namespace vantir {

namespace {

using json::Field;
using json::Walker;

// The order of the entries matters: the reader hands its callback a field's position in this
// table, so the switch in read_launcher_build must be changed together with it.
constexpr std::array<Field, 3> kLauncherBuildFields = {{
    {"version", true, false},
    {"url", true, false},
    {"sha256", true, false},
}};

// "exec" is the one field here not marked as required; an entry without it keeps FileEntry's
// default, false.
constexpr std::array<Field, 4> kFileEntryFields = {{
    {"path", true, false},
    {"size", true, false},
    {"sha256", true, false},
    {"exec", false, true},
}};

// "launcher" may be left out of an object, but an array form must carry it (null for none).
constexpr std::array<Field, 5> kPlatformBuildFields = {{
    {"launch", true, false},
    {"files", true, false},
    {"launcher", false, false},
    {"index", false, true, true},
    {"preload", false, true, true},
}};

constexpr std::array<Field, 3> kPreloadFields = {{
    {"version", true, false},
    {"index", true, false},
    {"live_at", false, true},
}};

constexpr std::array<Field, 2> kObjectRefFields = {{
    {"sha256", true, false},
    {"size", true, false},
}};

// "platforms" is position 2, which read_manifest handles in its default branch; inserting a field
// before it would shift the case numbers there.
constexpr std::array<Field, 5> kManifestFields = {{
    {"version", true, false},
    {"news", false, true},
    {"platforms", true, false},
    {"mirrors", false, true, true},
    {"news_by_language", false, true, true},
}};

bool read_launcher_build(Walker& w, uint32_t index, LauncherBuild& out) {
  return w.read_record(index, "LauncherBuild", kLauncherBuildFields,
                       [&](size_t field, uint32_t value) {
                         switch (field) {
                           case 0:
                             return w.read_string(value, out.version);
                           case 1:
                             return w.read_string(value, out.url);
                           default:
                             return w.read_string(value, out.sha256);
                         }
                       });
}

bool read_file_entry(Walker& w, uint32_t index, FileEntry& out) {
  return w.read_record(index, "FileEntry", kFileEntryFields, [&](size_t field, uint32_t value) {
    switch (field) {
      case 0:
        return w.read_string(value, out.path);
      case 1:
        return w.read_u64(value, out.size);
      case 2:
        return w.read_string(value, out.sha256);
      default:
        return w.read_bool(value, out.exec);
    }
  });
}

// Shared by a build's own index and the index inside a preload, so both follow the same field
// rules.
bool read_object_ref(Walker& w, uint32_t index, ObjectRef& out) {
  return w.read_record(index, "ObjectRef", kObjectRefFields, [&](size_t f, uint32_t v) {
    return f == 0 ? w.read_string(v, out.sha256) : w.read_u64(v, out.size);
  });
}

// A failure in the nested index fails the whole preload. "live_at" is stored as text, with no
// check here that it is a date.
bool read_preload(Walker& w, uint32_t index, Preload& out) {
  return w.read_record(index, "Preload", kPreloadFields, [&](size_t field, uint32_t value) {
    switch (field) {
      case 0:
        return w.read_string(value, out.version);
      case 1:
        return read_object_ref(w, value, out.index);
      default:
        return w.read_string(value, out.live_at);
    }
  });
}

// Fills `out` field by field as the walker meets them. On false it may be left half filled, so
// callers must drop it, as read_manifest does with its local build.
bool read_platform_build(Walker& w, uint32_t index, PlatformBuild& out) {
  return w.read_record(index, "PlatformBuild", kPlatformBuildFields,
                       [&](size_t field, uint32_t value) {
                         switch (field) {
                           case 0:
                             return w.read_string(value, out.launch);
                           case 1:
                             // The element count is only asked of an array; any other kind goes on
                             // to read_list, which is told to expect "a sequence".
                             if (w.doc()[value].kind == json::Kind::Array)
                               out.files.reserve(w.doc().count(value));
                             return w.read_list(value, "a sequence", [&](uint32_t element) {
                               // The new entry's reference is used up before the next element is
                               // added, so growth of the vector cannot leave it dangling.
                               return read_file_entry(w, element, out.files.emplace_back());
                             });
                           case 3:
                             return read_object_ref(w, value,
                                                    out.index ? *out.index : out.index.emplace());
                           case 4:
                             return read_preload(w, value, out.preload.emplace());
                           default:
                             // An explicit null means no launcher is offered, which
                             // launcher_update_due then reports as false.
                             if (w.doc()[value].kind == json::Kind::Null) {
                               out.launcher.reset();
                               return true;
                             }
                             // Kinds that cannot hold a record are refused here so that the error
                             // can say null is accepted too. Arrays pass because a record also has
                             // an array form.
                             if (w.doc()[value].kind != json::Kind::Object &&
                                 w.doc()[value].kind != json::Kind::Array) {
                               return w.type_error(value, "struct LauncherBuild or null");
                             }
                             return read_launcher_build(w, value, out.launcher.emplace());
                         }
                       });
}

bool read_manifest(Walker& w, uint32_t index, Manifest& out) {
  return w.read_record(index, "Manifest", kManifestFields, [&](size_t field, uint32_t value) {
    switch (field) {
      case 0:
        return w.read_string(value, out.version);
      case 1:
        return w.read_string_list(value, out.news);
      case 3:
        return w.read_string_list(value, out.mirrors);
      case 4:
        // The lines are read into a local list first, so a list that fails adds no entry. A
        // language tag given twice keeps its last list.
        return w.read_map(value, [&](std::string_view tag, uint32_t lines) {
          std::vector<std::string> news;
          if (!w.read_string_list(lines, news)) return false;
          out.news_by_language.insert_or_assign(std::string(tag), std::move(news));
          return true;
        });
      default:
        return w.read_map(value, [&](std::string_view name, uint32_t build) {
          PlatformBuild platform;
          if (!read_platform_build(w, build, platform)) return false;
          // A name given twice keeps its last build, as a map does.
          out.platforms.insert_or_assign(std::string(name), std::move(platform));
          return true;
        });
    }
  });
}

}  // namespace

// Checks the form of the records, not what their values mean: a file's path, for example, is
// stored as text here and judged by split_relative_path when it is used.
Result<Manifest> parse_manifest(std::string_view body) {
  return json::read_document<Manifest>(body, read_manifest);
}

// The name is fixed when the launcher is compiled, so a Linux launcher given only a "windows"
// build fails with "No game build for linux yet.".
Result<PlatformBuild> select_platform_build(const Manifest& manifest) {
  const auto it = manifest.platforms.find(std::string(kPlatformName));
  if (it == manifest.platforms.end()) {
    return fail("No game build for " + std::string(kPlatformName) + " yet.");
  }
  return it->second;
}

uint64_t install_size(const PlatformBuild& build) {
  uint64_t total = 0;
  for (const FileEntry& file : build.files) {
    // Saturate: a wrapped sum would pass any free-space check.
    if (file.size > std::numeric_limits<uint64_t>::max() - total) {
      return std::numeric_limits<uint64_t>::max();
    }
    total += file.size;
  }
  return total;
}

std::vector<std::string> download_sources(std::string_view base,
                                          const std::vector<std::string>& mirrors) {
  // `base` is kept as given, without the checks or the added "/" that mirrors get, so a mirror
  // repeating it is recognized only when `base` already ends in "/".
  std::vector<std::string> sources{std::string(base)};
  const auto scheme_ends = [](std::string_view text) -> size_t {
    for (const std::string_view scheme : {"http://", "https://"}) {
      if (text.size() > scheme.size() &&
          std::equal(scheme.begin(), scheme.end(), text.begin(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); })) {
        return scheme.size();
      }
    }
    return 0;
  };
  for (const std::string& mirror : mirrors) {
    // `sources` also holds `base`, so the loop stops at nine entries, eight of them mirrors.
    // Skipped and repeated mirrors do not count towards the limit.
    if (sources.size() > kMaxMirrors) break;
    const size_t host = scheme_ends(mirror);
    // A host must follow, and nothing that would change what the address means.
    if (host == 0 || mirror[host] == '/' ||
        mirror.find_first_of(" \t\r\n#?") != std::string::npos ||
        std::any_of(mirror.begin(), mirror.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      continue;
    }
    std::string source = mirror;
    // Done before the search for duplicates, so two spellings that differ only in the final "/"
    // count as one source.
    if (source.back() != '/') source += '/';
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
      sources.push_back(std::move(source));
    }
  }
  return sources;
}

// Any difference in the text counts, not just a higher number: against "0.1.7", both "0.1.8" and
// "0.1.6" are due, so a manifest can also move launchers back.
bool launcher_update_due(const PlatformBuild& build) {
  return build.launcher.has_value() && build.launcher->version != kLauncherVersion;
}

}  // namespace vantir

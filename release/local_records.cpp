// install.json and verified.json: strict readers, byte-exact writers, and whole-file replacement
// so that an interrupted save never damages the previous record.
#include "release/local_records.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <fstream>
#include <system_error>

#include "base/unicode.h"
#include "platform/atomic_write.h"
#include "platform/error_text.h"
#include "release/json_reader.h"

namespace vantir {

namespace {

namespace fs = std::filesystem;
using json::Field;
using json::Walker;

// These files stand directly in the data folder. A new record's name must also go into the list in
// remove_local_records, or it stays behind there.
constexpr std::string_view kInstallFile = "install.json";
constexpr std::string_view kVerifiedFile = "verified.json";
constexpr std::string_view kReleaseFile = "release.json";
constexpr std::string_view kKeptManifestFile = "kept_manifest.json";
constexpr std::string_view kKeptStatementFile = "kept_statement.json";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kPendingFile = "pending_files.json";
// Shared by the wrong-kind and wrong-length errors of a verified entry, so both name the same
// expectation.
constexpr std::string_view kTupleOf3 = "a tuple of size 3";

constexpr std::array<Field, 1> kInstallConfigFields = {{{"game_dir", true, false}}};
constexpr std::array<Field, 1> kVerifiedCacheFields = {{{"files", true, false}}};
constexpr std::array<Field, 1> kReleaseRecordFields = {{{"sequence", true, false}}};
constexpr std::array<Field, 1> kPendingFields = {{{"files", true, false}}};
// The order gives the field numbers 0, 1 and 2 that parse_launcher_settings tests. The last two
// are object-only, so the array form holds the rate alone: `[]` and `[5]` are accepted, `[5,true]`
// is an invalid length.
constexpr std::array<Field, 3> kSettingsFields = {{{"max_download_rate", false, true},
                                                 {"update_in_background", false, true, true},
                                                 {"language", false, true, true}}};

// Reads `[size, modified, sha256]` by position. A fourth element ends the walk with a length
// error, and a short array such as `[10,20]` is caught by the count after it.
bool read_verified_entry(Walker& w, uint32_t index, VerifiedEntry& out) {
  size_t count = 0;
  const bool ok = w.read_list(index, kTupleOf3, [&](uint32_t element) {
    switch (count++) {
      case 0:
        return w.read_u64(element, out.size);
      case 1:
        return w.read_u64(element, out.modified);
      case 2:
        return w.read_string(element, out.sha256);
      default:
        return w.length_error(index, kTupleOf3);
    }
  });
  // `ok` is tested first so that a length error does not replace the error an element has already
  // recorded.
  if (ok && count < 3) return w.length_error(index, kTupleOf3);
  return ok;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  // Binary mode keeps the bytes exact: no line-ending conversion shifts the offsets that JSON
  // errors report.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buffer[65536];
  // The last, partial read fails but still delivers bytes, hence the gcount test. A file of
  // 100,000 bytes comes as 65,536 and then 34,464; the next read delivers none and ends the loop.
  // An empty file gives an empty string, not nullopt.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets failure bits, but only `bad` means a read error. The part read so
  // far is then dropped rather than passed on as the whole file.
  if (in.bad()) return std::nullopt;
  return data;
}

// The path as UTF-8 text, or nothing when the system's form is not valid Unicode.
std::optional<std::string> exact_utf8(const fs::path& path) {
#ifdef _WIN32
  // Windows names are UTF-16 and may hold unpaired surrogates, which have no UTF-8 form. An
  // exception from the conversion becomes nullopt here, so none reaches the caller.
  try {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (...) {
    return std::nullopt;
  }
#else
  // Elsewhere a path is plain bytes, so it is only checked and then returned unchanged.
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

}  // namespace

Result<InstallConfig> parse_install_config(std::string_view text) {
  return json::read_document<InstallConfig>(text, [](Walker& w, uint32_t root, InstallConfig& out) {
    // The field number is ignored because the record has a single field. Both `{"game_dir":"x"}`
    // and `["x"]` are accepted, as read_record takes either form.
    return w.read_record(root, "InstallConfig", kInstallConfigFields, [&](size_t, uint32_t value) {
      std::string dir;
      if (!w.read_string(value, dir)) return false;
      out.game_dir = utf8_to_path(dir);
      return true;
    });
  });
}

Result<VerifiedCache> parse_verified_cache(std::string_view text) {
  return json::read_document<VerifiedCache>(text, [](Walker& w, uint32_t root, VerifiedCache& out) {
    return w.read_record(root, "VerifiedCache", kVerifiedCacheFields, [&](size_t, uint32_t value) {
      // The keys are file paths, not fixed field names, so this level is read as a map, with no
      // set of known members.
      return w.read_map(value, [&](std::string_view path, uint32_t entry) {
        VerifiedEntry read;
        if (!read_verified_entry(w, entry, read)) return false;
        // A path that occurs twice keeps its last entry, whereas a repeated record field is an
        // error. The key is copied because `path` is a view into the Document or its text, which
        // do not outlive the parse.
        out.files.insert_or_assign(std::string(path), std::move(read));
        return true;
      });
    });
  });
}

// A missing, unreadable or malformed record gives nullopt alike, so the caller cannot tell these
// cases apart.
std::optional<fs::path> load_install_config(const fs::path& data_dir) {
  const std::optional<std::string> text = read_whole_file(data_dir / kInstallFile);
  if (!text) return std::nullopt;
  Result<InstallConfig> config = parse_install_config(*text);
  if (!config) return std::nullopt;
  return std::move(config->game_dir);
}

Status save_install_config(const fs::path& data_dir, const fs::path& game_dir) {
  std::error_code error;
  // A folder that already exists is not an error here, so this can run before each save.
  fs::create_directories(data_dir, error);
  if (error) return fail(platform::error_code_text(error));

  // A lossy text would name another folder; refuse instead of recording a wrong place.
  const std::optional<std::string> dir = exact_utf8(game_dir);
  if (!dir) return fail("the folder name is not valid Unicode");

  rapidjson::StringBuffer text;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
  writer.SetIndent(' ', 2);
  writer.StartObject();
  writer.Key("game_dir");
  // The length is passed explicitly, and the writer escapes quotes and backslashes, which Windows
  // paths are full of.
  writer.String(dir->data(), static_cast<rapidjson::SizeType>(dir->size()));
  writer.EndObject();
  return platform::write_file_atomically(data_dir / kInstallFile,
                                         std::string_view(text.GetString(), text.GetSize()));
}

// Anything that cannot be read or parsed gives an empty cache. One malformed entry discards all
// the others too, since the parse fails as a whole.
VerifiedCache load_verified_cache(const fs::path& data_dir) {
  const std::optional<std::string> text = read_whole_file(data_dir / kVerifiedFile);
  if (!text) return {};
  Result<VerifiedCache> cache = parse_verified_cache(*text);
  if (!cache) return {};
  return std::move(cache.value());
}

void save_verified_cache(const fs::path& data_dir, const VerifiedCache& cache) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  writer.Key("files");
  writer.StartObject();
  for (const auto& [path, entry] : cache.files) {
    writer.Key(path.data(), static_cast<rapidjson::SizeType>(path.size()));
    // The order must match the positions in read_verified_entry: size, modified, sha256. The two
    // numbers share a type, so swapping them would still parse.
    writer.StartArray();
    writer.Uint64(entry.size);
    writer.Uint64(entry.modified);
    writer.String(entry.sha256.data(), static_cast<rapidjson::SizeType>(entry.sha256.size()));
    writer.EndArray();
  }
  writer.EndObject();
  writer.EndObject();
  // A failed save only costs hashing on the next run.
  (void)platform::write_file_atomically(data_dir / kVerifiedFile,
                                        std::string_view(text.GetString(), text.GetSize()));
}

// nullopt means no usable record, which differs from a recorded sequence of 0.
std::optional<uint64_t> load_release_sequence(const fs::path& data_dir) {
  const std::optional<std::string> text = read_whole_file(data_dir / kReleaseFile);
  if (!text) return std::nullopt;
  // Whoever can write the data folder can change the game itself; a damaged record only means
  // the current signed release is taken as the floor again.
  auto sequence = json::read_document<uint64_t>(*text, [](Walker& w, uint32_t root, uint64_t& out) {
    // The record has one field, so it is read straight into the number and needs no struct of its
    // own.
    return w.read_record(root, "ReleaseRecord", kReleaseRecordFields,
                         [&](size_t, uint32_t value) { return w.read_u64(value, out); });
  });
  if (!sequence) return std::nullopt;
  return *sequence;
}

Status save_release_sequence(const fs::path& data_dir, uint64_t sequence) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(platform::error_code_text(error));
  // Built by hand because digits need no escaping: 7 gives `{"sequence":7}`, which
  // load_release_sequence reads back.
  return platform::write_file_atomically(data_dir / kReleaseFile,
                                         "{\"sequence\":" + std::to_string(sequence) + "}");
}

Result<LauncherSettings> parse_launcher_settings(std::string_view text) {
  return json::read_document<LauncherSettings>(text, [](Walker& w, uint32_t root,
                                                        LauncherSettings& out) {
    return w.read_record(
        root, "LauncherSettings", kSettingsFields, [&](size_t field, uint32_t value) {
          // A null counts as an absent member for each field and leaves its default.
          // save_launcher_settings relies on this, as it writes null when there is no rate.
          if (w.doc()[value].kind == json::Kind::Null) return true;
          if (field == 1) return w.read_bool(value, out.update_in_background);
          if (field == 2) {
            std::string tag;
            if (!w.read_string(value, tag)) return false;
            // Only a tag as the launcher writes it: the text goes back into the file unescaped.
            const bool plain =
                !tag.empty() && tag.size() <= 16 &&
                tag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") ==
                    std::string::npos;
            // A tag that does not pass is ignored, not refused: an empty one, one over 16 bytes or
            // one with a digit leaves the language unset, while the other settings are still
            // taken. "pt-BR" passes. A value that is not a string does fail the whole record.
            if (plain) out.language = std::move(tag);
            return true;
          }
          uint64_t rate = 0;
          if (!w.read_u64(value, rate)) return false;
          // A rate of 0 is read as no limit, so a rate held in the settings after reading is above
          // zero.
          if (rate > 0) out.max_download_rate = rate;
          return true;
        });
  });
}

LauncherSettings load_launcher_settings(const fs::path& data_dir) {
  const std::optional<std::string> text = read_whole_file(data_dir / kSettingsFile);
  if (!text) return {};
  auto settings = parse_launcher_settings(*text);
  // The settings are all or nothing: one field of a wrong type brings back the default for each of
  // them.
  return settings ? *settings : LauncherSettings{};
}

Status save_launcher_settings(const fs::path& data_dir, const LauncherSettings& settings) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(platform::error_code_text(error));
  // With no limit, background updates off and no language, the text becomes
  // `{"max_download_rate":null,"update_in_background":false}`. The rate always comes first, so
  // each later member can start with its own comma.
  const std::string rate =
      settings.max_download_rate ? std::to_string(*settings.max_download_rate) : "null";
  std::string text = "{\"max_download_rate\":" + rate;
  // Written only when off: a record without it means on, as every earlier record does.
  if (!settings.update_in_background) text += ",\"update_in_background\":false";
  // The tag goes in without escaping, so a caller that sets it must keep to the letters, `_` and
  // `-` that parse_launcher_settings accepts; a quote in it would break the whole record.
  if (settings.language) text += ",\"language\":\"" + *settings.language + "\"";
  return platform::write_file_atomically(data_dir / kSettingsFile, text + "}");
}

std::optional<KeptRelease> load_kept_release(const fs::path& data_dir) {
  std::optional<std::string> manifest = read_whole_file(data_dir / kKeptManifestFile);
  // The manifest decides whether a release is kept at all. Without it, or with an empty one, a
  // statement on disk is not even read.
  if (!manifest || manifest->empty()) return std::nullopt;
  std::optional<std::string> statement = read_whole_file(data_dir / kKeptStatementFile);
  // A missing or unreadable statement becomes an empty string, so the caller gets the manifest and
  // must judge itself whether it may be used unsigned.
  return KeptRelease{std::move(*manifest), statement ? std::move(*statement) : std::string()};
}

Status save_kept_release(const fs::path& data_dir, const KeptRelease& release) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(platform::error_code_text(error));
  // The statement goes first: torn between the two writes, a statement names another
  // manifest's digest, and a build with release keys then refuses the pair.
  if (release.statement.empty()) {
    fs::remove(data_dir / kKeptStatementFile, error);
  } else if (Status written =
                 platform::write_file_atomically(data_dir / kKeptStatementFile, release.statement);
             !written) {
    // Stopping here means the manifest is not written without its statement.
    return written;
  }
  return platform::write_file_atomically(data_dir / kKeptManifestFile, release.manifest);
}

std::vector<std::string> load_pending_files(const fs::path& data_dir) {
  const std::optional<std::string> text = read_whole_file(data_dir / kPendingFile);
  if (!text) return {};
  auto paths = json::read_document<std::vector<std::string>>(
      *text, [](Walker& w, uint32_t root, std::vector<std::string>& out) {
        return w.read_record(root, "PendingFiles", kPendingFields, [&](size_t, uint32_t value) {
          // The paths are returned as they stand in the record, in order and with repeats.
          return w.read_string_list(value, out);
        });
      });
  // A damaged record reads as no pending files, the same as a missing one.
  if (!paths) return {};
  return std::move(paths.value());
}

Status save_pending_files(const fs::path& data_dir, const std::vector<std::string>& paths) {
  std::error_code error;
  // An empty list is stored as no file, which load_pending_files reads back as an empty list.
  // Removing a file that does not exist is not an error, so clearing twice succeeds.
  if (paths.empty()) {
    fs::remove(data_dir / kPendingFile, error);
    if (error) return fail(platform::error_code_text(error));
    return {};
  }
  fs::create_directories(data_dir, error);
  if (error) return fail(platform::error_code_text(error));
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  writer.Key("files");
  writer.StartArray();
  for (const std::string& path : paths) {
    // The writer escapes each path, so names with quotes or backslashes come back unchanged.
    writer.String(path.data(), static_cast<rapidjson::SizeType>(path.size()));
  }
  writer.EndArray();
  writer.EndObject();
  return platform::write_file_atomically(data_dir / kPendingFile,
                                         std::string_view(text.GetString(), text.GetSize()));
}

// Removes the named records only and leaves the folder and whatever else is in it. It stops at the
// first failure with the earlier files already gone; a repeated call passes over those, as a
// missing file is no error, and goes on with the rest.
Status remove_local_records(const fs::path& data_dir) {
  for (const std::string_view name : {kInstallFile, kVerifiedFile, kReleaseFile, kKeptManifestFile,
                                      kKeptStatementFile, kSettingsFile, kPendingFile}) {
    std::error_code error;
    fs::remove(data_dir / name, error);
    if (error) {
      return fail("cannot remove " + path_to_utf8(data_dir / name) + ": " +
                  platform::error_code_text(error));
    }
  }
  return {};
}

}  // namespace vantir

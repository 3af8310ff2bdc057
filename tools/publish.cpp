// Publishing a release: walk the game folder, copy every file into a staging folder of the site,
// hash the copies on every core, move them into place and write the manifest last, so a launcher
// never reads a manifest naming files that are not there yet.
#include "tools/publish.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/unicode.h"
#include "model/size_text.h"
#include "model/transfer_rate.h"
#include "platform/atomic_write.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "tools/prune.h"
#include "tools/signing.h"
#include "platform/mapped_file.h"
#include "release/chunks.h"
#include "release/manifest.h"
#include "release/release_index.h"
#include "release/relative_path.h"
#include "fetch/zstd_codec.h"

namespace vantir::tools {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A file from this size on has its chunks compressed on every core (at least 64 of them on
// average): a release of one or two large files would otherwise leave cores idle.
constexpr uint64_t kThreadedChunksMin = uint64_t{4} << 20;

std::string display(const fs::path& path) {
  return path_to_utf8(path);
}

struct SourceFile {
  std::string path;  // as the manifest names it
  fs::path source;
  uint64_t size = 0;
  bool exec = false;
};

// The bytes of a name as the system stores them (UTF-16 on Windows arrives converted).
std::string name_bytes(const fs::path& name) {
#ifdef _WIN32
  return path_to_utf8(name);
#else
  return name.native();
#endif
}

// A whole manifest path whose names passed manifest_path's checks, or why the launcher could not
// install a file there.
Result<std::string> checked_manifest_text(std::string text) {
  if (!is_safe_relative_path(text)) {
    return fail("cannot publish " + text +
                ": the launcher refuses this path (a device name, a drive prefix, or a name "
                "ending in a dot or space)");
  }
  std::vector<std::string_view> components;
  if (split_relative_path(text, components) && in_staging_folder(components)) {
    return fail("cannot publish " + text + ": the launcher keeps pre-loaded releases in " +
                std::string(kStagingFolderName));
  }
  return text;
}

// The manifest path of a file in the game folder, or why the launcher could not install it.
Result<std::string> manifest_path(const fs::path& relative) {
  std::string text;
  for (const fs::path& part : relative) {
    const std::string name = name_bytes(part);
    if (!is_valid_utf8(name)) {
      return fail("cannot publish " + display(relative) + ": the name is not valid UTF-8");
    }
    // The launcher reads "\" as a folder separator, so the file would land somewhere else.
    if (name.find('\\') != std::string::npos) {
      return fail("cannot publish " + display(relative) +
                  ": the launcher reads \"\\\" in a name as a folder separator");
    }
    if (!text.empty()) text += '/';
    text += name;
  }
  return checked_manifest_text(std::move(text));
}

bool is_exec_by_glob(const std::vector<std::string>& globs, std::string_view path) {
  return std::any_of(globs.begin(), globs.end(),
                     [&](const std::string& glob) { return glob_match(glob, path); });
}

// A folder of the game folder still to be listed, with its manifest path ("" for the game folder).
struct PendingFolder {
  fs::path path;
  std::string text;
};

// Lists one folder: its files into `files`, its folders into `folders`.
Status list_folder(const fs::path& game_dir, const PendingFolder& folder,
                   const std::vector<std::string>& exec_globs, std::vector<SourceFile>& files,
                   std::vector<PendingFolder>& folders) {
  std::error_code error;
  fs::directory_iterator it(folder.path, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    // The folder's names were checked when it was found: only the new one needs a look (as
    // manifest_path would), then the whole path.
    const std::string name = name_bytes(entry.path().filename());
    if (!is_valid_utf8(name) || name.find('\\') != std::string::npos) {
      auto named = manifest_path(entry.path().lexically_relative(game_dir));
      if (!named) return named.failure();
    }
    auto checked = checked_manifest_text(folder.text.empty() ? name : folder.text + "/" + name);
    if (!checked) return checked.failure();
    std::string path = std::move(*checked);
    // The type the folder listing gave: a release's thousands of files need no system call of
    // their own to tell links and folders from files.
    const bool link = entry.is_symlink(error);
    if (error) break;
    const auto relative = [&] { return entry.path().lexically_relative(game_dir); };
    if (link) {
      return fail("cannot publish " + display(relative()) +
                  ": it is a link; the launcher installs plain files only");
    }
    const bool is_folder = entry.is_directory(error);
    if (error) break;
    if (is_folder) {
      folders.push_back({entry.path(), std::move(path)});
      continue;
    }
    const bool regular = entry.is_regular_file(error);
    if (error) break;
    if (!regular) {
      return fail("cannot publish " + display(relative()) + ": not a regular file");
    }
    const auto info = platform::file_info(entry.path());
    if (!info) {
      return fail("cannot read " + display(entry.path()) + ": " +
                  platform::os_error_text(platform::last_os_error()));
    }
    SourceFile file;
    file.exec = (info->mode & 0111) != 0 || is_exec_by_glob(exec_globs, path);
    file.path = std::move(path);
    file.source = entry.path();
    file.size = info->size;
    files.push_back(std::move(file));
  }
  if (error) {
    return fail("cannot read " + display(game_dir) + ": " + platform::error_code_text(error));
  }
  return {};
}

// The game folder's files, walked on `threads` threads: each lists whole folders and hands the
// folders it finds to whichever thread is free, so a release of thousands of folders does not
// wait on one core's system calls.
Result<std::vector<SourceFile>> collect_files(const fs::path& game_dir,
                                              const std::vector<std::string>& exec_globs,
                                              unsigned threads) {
  const auto root = platform::file_info(game_dir);
  if (!root || !root->directory) {
    return fail("cannot publish " + display(game_dir) + ": not a folder");
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<PendingFolder> pending{{game_dir, ""}};
  size_t listing = 0;  // folders being listed now
  std::optional<Failure> failure;
  std::vector<std::vector<SourceFile>> found(threads);
  auto work = [&](unsigned thread) {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return failure || !pending.empty() || listing == 0; });
      // Nothing pending and nothing being listed that could add more: the walk is over.
      if (failure || pending.empty()) return;
      const PendingFolder folder = std::move(pending.back());
      pending.pop_back();
      ++listing;
      guard.unlock();
      std::vector<PendingFolder> folders;
      auto listed = list_folder(game_dir, folder, exec_globs, found[thread], folders);
      guard.lock();
      --listing;
      if (!listed && !failure) failure = listed.failure();
      for (PendingFolder& more : folders) pending.push_back(std::move(more));
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work, i);
  work(0);
  for (std::thread& thread : pool) thread.join();
  if (failure) return *failure;
  std::vector<SourceFile> files;
  for (auto& part : found) std::move(part.begin(), part.end(), std::back_inserter(files));
  // Byte order of the UTF-8 text: the same on every machine and every run.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

Result<std::string> read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + display(file) + ": cannot open it");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + display(file) + ": read error");
  return text;
}

Result<std::vector<std::string>> read_news(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return text.failure();
  if (!is_valid_utf8(*text)) return fail("cannot read " + display(file) + ": not valid UTF-8");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Result<Manifest> read_existing_manifest(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return Manifest{};
  auto text = read_text_file(file);
  if (!text) return text.failure();
  auto manifest = parse_manifest(*text);
  // Never overwrite what cannot be read: it may hold other platforms' builds.
  if (!manifest) return fail("cannot read " + display(file) + ": " + manifest.error());
  return manifest;
}

// Platform names stand unencoded in every file's URL.
bool is_valid_platform_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// The launcher's URL stays unencoded after the base address.
std::string encode_url_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

void write_string(rapidjson::PrettyWriter<rapidjson::StringBuffer>& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

std::string manifest_json(const Manifest& manifest) {
  rapidjson::StringBuffer text;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
  writer.SetIndent(' ', 2);
  writer.StartObject();
  writer.Key("version");
  write_string(writer, manifest.version);
  writer.Key("news");
  writer.StartArray();
  for (const std::string& line : manifest.news) write_string(writer, line);
  writer.EndArray();
  if (!manifest.news_by_language.empty()) {
    writer.Key("news_by_language");
    writer.StartObject();
    for (const auto& [tag, lines] : manifest.news_by_language) {
      write_string(writer, tag);
      writer.StartArray();
      for (const std::string& line : lines) write_string(writer, line);
      writer.EndArray();
    }
    writer.EndObject();
  }
  if (!manifest.mirrors.empty()) {
    writer.Key("mirrors");
    writer.StartArray();
    for (const std::string& mirror : manifest.mirrors) write_string(writer, mirror);
    writer.EndArray();
  }
  writer.Key("platforms");
  writer.StartObject();
  std::vector<const std::pair<const std::string, PlatformBuild>*> builds;
  for (const auto& build : manifest.platforms) builds.push_back(&build);
  std::sort(builds.begin(), builds.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* build : builds) {
    write_string(writer, build->first);
    writer.StartObject();
    writer.Key("launch");
    write_string(writer, build->second.launch);
    writer.Key("files");
    writer.StartArray();
    for (const FileEntry& file : build->second.files) {
      writer.StartObject();
      writer.Key("path");
      write_string(writer, file.path);
      writer.Key("size");
      writer.Uint64(file.size);
      writer.Key("sha256");
      write_string(writer, file.sha256);
      if (file.exec) {
        writer.Key("exec");
        writer.Bool(true);
      }
      writer.EndObject();
    }
    writer.EndArray();
    if (const auto& launcher = build->second.launcher) {
      writer.Key("launcher");
      writer.StartObject();
      writer.Key("version");
      write_string(writer, launcher->version);
      writer.Key("url");
      write_string(writer, launcher->url);
      writer.Key("sha256");
      write_string(writer, launcher->sha256);
      writer.EndObject();
    }
    if (const auto& index = build->second.index) {
      writer.Key("index");
      writer.StartObject();
      writer.Key("sha256");
      write_string(writer, index->sha256);
      writer.Key("size");
      writer.Uint64(index->size);
      writer.EndObject();
    }
    if (const auto& preload = build->second.preload) {
      writer.Key("preload");
      writer.StartObject();
      writer.Key("version");
      write_string(writer, preload->version);
      writer.Key("index");
      writer.StartObject();
      writer.Key("sha256");
      write_string(writer, preload->index.sha256);
      writer.Key("size");
      writer.Uint64(preload->index.size);
      writer.EndObject();
      if (!preload->live_at.empty()) {
        writer.Key("live_at");
        write_string(writer, preload->live_at);
      }
      writer.EndObject();
    }
    writer.EndObject();
  }
  writer.EndObject();
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize()) + "\n";
}

Result<std::string> choose_launch(const PublishOptions& options,
                                  const std::vector<SourceFile>& files,
                                  const PlatformBuild* previous) {
  auto in_release = [&](std::string_view path) {
    return std::any_of(files.begin(), files.end(),
                       [&](const SourceFile& file) { return file.path == path; });
  };
  if (!options.launch.empty()) {
    if (!in_release(options.launch)) {
      return fail("--launch " + options.launch + ": no such file in " + display(options.game_dir));
    }
    return options.launch;
  }
  if (previous && in_release(previous->launch)) return previous->launch;
  std::vector<std::string> programs;
  for (const SourceFile& file : files) {
    if (file.exec) programs.push_back(file.path);
  }
  if (programs.size() == 1) return programs.front();
  return fail("name the game program with --launch: the release has " +
              std::to_string(programs.size()) + " programs");
}

// The staging folder inside the site: same file system, so moving a copy into place is a
// rename; removed with everything left in it on every way out.
class Staging {
 public:
  explicit Staging(fs::path folder) : folder_(std::move(folder)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
};

// A real copy, readable by a web server that runs as another user; never a hard link, so a
// build step that later rewrites the source in place cannot change a published file.
// Where a release's plain copy of `path` lives on the site.
fs::path site_copy_path(const fs::path& site, const std::string& platform_name,
                        std::string_view path) {
#ifdef _WIN32
  // A manifest path is UTF-8; a narrow path here would be read in the system's code page.
  fs::path target = site / platform_name;
  for (const fs::path& part : utf8_to_path(path)) target /= part;
  return target;
#else
  // Joined as text and parsed once: appending a name at a time parses the path again at each
  // step, for each of a release's thousands of files.
  std::string text = site.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += platform_name;
  text += '/';
  text += path;
  return fs::path(std::move(text));
#endif
}

std::string lowered_hex(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Status copy_into(const fs::path& source, const fs::path& copy, bool exec) {
  std::error_code error;
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error);
  if (error) {
    return fail("cannot copy " + display(source) + ": " + platform::error_code_text(error));
  }
  const auto mode = exec ? fs::perms(0755) : fs::perms(0644);
  fs::permissions(copy, mode, fs::perm_options::replace, error);
  if (error) {
    return fail("cannot set permissions of " + display(copy) + ": " +
                platform::error_code_text(error));
  }
  return {};
}

Status move_into_place(const fs::path& staged, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) {
    return fail("cannot create " + display(target.parent_path()) + ": " +
                platform::error_code_text(error));
  }
  if (auto moved = platform::rename_replace(staged, target); !moved) {
    return fail("cannot write " + display(target) + ": " + moved.error());
  }
  return {};
}

// Runs job(index, thread) for every index on `threads` threads; the first failure stops the
// rest.
Status run_parallel(size_t count, unsigned threads,
                    const std::function<Status(size_t, unsigned)>& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::string first_error;
  auto work = [&](unsigned thread) {
    for (;;) {
      const size_t index = next.fetch_add(1);
      if (index >= count || failed) return;
      if (auto done = job(index, thread); !done) {
        std::lock_guard guard(lock);
        if (!failed.exchange(true)) first_error = done.error();
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work, i);
  work(0);
  for (std::thread& thread : pool) thread.join();
  if (failed) return fail(first_error);
  return {};
}

unsigned thread_count(unsigned wanted, size_t jobs) {
  if (wanted == 0) wanted = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<size_t>(jobs, 1, wanted));
}

// The stage in progress, told to options.progress as each file is done.
class ProgressTracker {
 public:
  explicit ProgressTracker(const std::function<void(const PublishProgress&)>& report)
      : report_(report) {}

  void begin(std::string_view stage, size_t files, uint64_t bytes) {
    if (!report_) return;
    std::lock_guard guard(lock_);
    now_ = PublishProgress{stage, 0, files, 0, bytes, 0};
    started_ = Clock::now();
    report_(now_);
  }
  void file_done(uint64_t bytes) {
    if (!report_) return;
    std::lock_guard guard(lock_);
    ++now_.files_done;
    now_.bytes_done += bytes;
    now_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    report_(now_);
  }

 private:
  const std::function<void(const PublishProgress&)>& report_;
  std::mutex lock_;
  PublishProgress now_;
  Clock::time_point started_;
};

// A file that zstd's workers split has every core to itself, one such file at a time; other
// files share the cores, one thread each. A file waiting for every core holds the others' next
// work back, so it waits only for the work in hand. One more file so large at once would also
// double the memory its workers buffer.
class CoreShare {
 public:
  class Hold {
   public:
    Hold(CoreShare& share, bool every_core) : share_(share), every_core_(every_core) {
      std::unique_lock guard(share_.lock_);
      if (every_core_) {
        ++share_.waiting_;
        share_.changed_.wait(guard, [&] { return !share_.whole_ && share_.single_ == 0; });
        --share_.waiting_;
        share_.whole_ = true;
      } else {
        share_.changed_.wait(guard, [&] { return !share_.whole_ && share_.waiting_ == 0; });
        ++share_.single_;
      }
    }
    ~Hold() {
      {
        std::lock_guard guard(share_.lock_);
        if (every_core_) {
          share_.whole_ = false;
        } else {
          --share_.single_;
        }
      }
      share_.changed_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CoreShare& share_;
    bool every_core_;
  };

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  unsigned single_ = 0;   // files on one thread each
  unsigned waiting_ = 0;  // files waiting for every core
  bool whole_ = false;    // a file has every core
};

Result<std::string> hash_one(const fs::path& file, char* buffer) {
  auto opened = platform::File::open_read(file);
  if (!opened) return fail("cannot read " + display(file) + ": " + opened.error());
  platform::File input = std::move(opened.value());
  platform::Sha256 sha;
  for (;;) {
    const auto got = input.read(std::span<char>(buffer, kReadBufferSize));
    if (!got) return fail("cannot read " + display(file) + ": " + got.error());
    if (*got == 0) break;
    sha.update(buffer, *got);
  }
  return sha.finish_hex();
}

// Files up to this size are read, not mapped, to be probed and patched: setting a mapping up and
// tearing it down costs more than reading a small file, for each of hundreds of changed files.
constexpr uint64_t kReadWholeMax = uint64_t{1} << 20;

// The whole of `file`, read into `room` (which keeps its size for the next file); `expected` is
// the size it should have, so one read takes it all.
Result<std::span<const char>> read_whole(const fs::path& file, uint64_t expected,
                                         std::vector<char>& room) {
  auto opened = platform::File::open_read(file);
  if (!opened) return fail("cannot read " + display(file) + ": " + opened.error());
  // One byte more, so that the read that finds the end needs no more room.
  if (room.size() <= expected) room.resize(static_cast<size_t>(expected) + 1);
  size_t size = 0;
  for (;;) {
    if (size == room.size()) room.resize(room.size() * 2);
    const auto got = opened->read(std::span<char>(room.data() + size, room.size() - size));
    if (!got) return fail("cannot read " + display(file) + ": " + got.error());
    if (*got == 0) break;
    size += *got;
  }
  return std::span<const char>(room.data(), size);
}

}  // namespace

namespace {

bool match_glob(std::string_view pattern, std::string_view path) {
  // Backtracking over the last star (or double star), as shells match.
  size_t p = 0, s = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  bool star_crosses = false;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_crosses = p + 1 < pattern.size() && pattern[p + 1] == '*';
      p += star_crosses ? 2 : 1;
      // "**/" also matches no folder at all.
      if (star_crosses && p < pattern.size() && pattern[p] == '/' &&
          match_glob(pattern.substr(p + 1), path.substr(s))) {
        return true;
      }
      star_p = p;
      star_s = s;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == path[s] || (pattern[p] == '?' && path[s] != '/'))) {
      ++p;
      ++s;
      continue;
    }
    if (star_p != std::string_view::npos && (star_crosses || path[star_s] != '/')) {
      p = star_p;
      s = ++star_s;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.find('/') == std::string_view::npos) {
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  return match_glob(pattern, path);
}

Result<std::vector<std::string>> hash_files(const std::vector<fs::path>& files, unsigned threads,
                                            const std::function<void(uint64_t)>& hashed) {
  std::vector<std::string> digests(files.size());
  const unsigned count = thread_count(threads, files.size());
  // One buffer per thread, sized once.
  std::vector<std::unique_ptr<char[]>> buffers(count);
  for (auto& buffer : buffers) buffer = std::make_unique<char[]>(kReadBufferSize);
  auto done = run_parallel(files.size(), count, [&](size_t index, unsigned thread) -> Status {
    auto digest = hash_one(files[index], buffers[thread].get());
    if (!digest) return digest.failure();
    digests[index] = std::move(*digest);
    if (hashed) {
      const auto info = platform::file_info(files[index]);
      hashed(info ? info->size : 0);
    }
    return {};
  });
  if (!done) return done.failure();
  return digests;
}

// The release's objects: each file compressed (or the object an earlier release made for the same
// content), written under objects/ before anything names them, then the index that lists them.
// Moves a finished object into objects/ under its digest, unless the site already holds it.
Result<ObjectRef> store_object(const PublishOptions& options, const fs::path& packed) {
  const auto info = platform::file_info(packed);
  if (!info) return fail("cannot read " + display(packed));
  auto sha = hash_files({packed}, 1);
  if (!sha) return sha.failure();
  const ObjectRef object{(*sha)[0], info->size};
  const fs::path target = options.site / object_path(object.sha256);
  std::error_code ignored;
  if (platform::file_info(target)) {
    fs::remove(packed, ignored);
  } else if (auto moved = move_into_place(packed, target); !moved) {
    return moved.failure();
  }
  fs::permissions(target, fs::perms(0644), fs::perm_options::replace, ignored);
  return object;
}

// Writes `bytes` as an object named by their digest, unless the site holds it already.
Result<ObjectRef> store_bytes(const PublishOptions& options, std::string_view bytes,
                              bool* made = nullptr) {
  platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  const ObjectRef object{sha.finish_hex(), bytes.size()};
  const fs::path target = options.site / object_path(object.sha256);
  if (const auto info = platform::file_info(target); info && info->size == object.size) {
    return object;
  }
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) {
    return fail("cannot create " + display(target.parent_path()) + ": " +
                platform::error_code_text(error));
  }
  // Written beside the target and renamed over it: one rename, and a reader never sees half an
  // object. Flushed with the whole site before the manifest names it (publish_release).
  if (auto written = platform::write_file_atomically(target, bytes, platform::Durability::deferred);
      !written) {
    return fail("cannot write " + display(target) + ": " + written.error());
  }
  fs::permissions(target, fs::perms(0644), fs::perm_options::replace, error);
  if (made) *made = true;
  return object;
}

// The file's own bytes as an object named by their digest, which no later release rewrites (the
// plain path is rewritten by every release that changes the file): a launcher in the middle of
// a download keeps fetching what its manifest names. A hard link to the staged copy where the
// file system allows, so the site holds the bytes once.
Status store_plain_object(const PublishOptions& options, const fs::path& staged,
                          const FileEntry& file) {
  const fs::path target = options.site / object_path(file.sha256);
  const auto info = platform::file_info(target);
  if (info && info->size == file.size) return {};
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) {
    return fail("cannot create " + display(target.parent_path()) + ": " +
                platform::error_code_text(error));
  }
  // Nothing there yet: a link to the finished copy is whole the moment it has the name.
  if (!info) {
    fs::create_hard_link(staged, target, error);
    if (!error) return {};
  }
  // A name of its own beside the target, then one rename: a reader never sees half an object.
  fs::path scratch = target;
  scratch += ".new-" + std::to_string(platform::process_id());
  fs::remove(scratch, error);
  fs::create_hard_link(staged, scratch, error);
  if (error) {
    fs::copy_file(staged, scratch, fs::copy_options::overwrite_existing, error);
    if (error) {
      return fail("cannot write " + display(scratch) + ": " + platform::error_code_text(error));
    }
  }
  if (auto moved = platform::rename_replace(scratch, target); !moved) {
    fs::remove(scratch, error);
    return fail("cannot write " + display(target) + ": " + moved.error());
  }
  return {};
}

// A large file's chunks, each compressed as an object, and its chunk list as one more object.
// The cuts are found first; the chunks are then compressed and stored on `threads` threads, the
// first with `compressor`.
Result<ObjectRef> publish_chunks(const PublishOptions& options, const fs::path& file,
                                 BlockCompressor& compressor, size_t& chunks_written,
                                 unsigned threads) {
  auto mapped = platform::MappedFile::open_read(file);
  if (!mapped) return fail("cannot read " + display(file) + ": " + mapped.error());
  const std::span<const char> bytes = mapped->bytes();
  ChunkList list;
  list.size = bytes.size();
  for_each_chunk(bytes, [&](uint64_t offset, size_t size) {
    ChunkRef& ref = list.chunks.emplace_back();
    ref.offset = offset;
    ref.size = size;
  });
  threads = thread_count(threads, list.chunks.size());
  std::vector<std::unique_ptr<BlockCompressor>> more(threads - 1);
  for (auto& extra : more) extra = std::make_unique<BlockCompressor>(options.level);
  std::atomic<size_t> written{0};
  auto stored = run_parallel(list.chunks.size(), threads, [&](size_t i, unsigned thread) -> Status {
    ChunkRef& ref = list.chunks[i];
    const std::span<const char> chunk = bytes.subspan(ref.offset, ref.size);
    platform::Sha256 sha;
    sha.update(chunk.data(), chunk.size());
    ref.sha256 = sha.finish_hex();
    auto packed = (thread == 0 ? compressor : *more[thread - 1]).compress(chunk);
    if (!packed) return fail("cannot compress " + display(file) + ": " + packed.error());
    bool made = false;
    auto object = store_bytes(options, *packed, &made);
    if (!object) return object.failure();
    ref.object = *object;
    if (made) ++written;
    return {};
  });
  if (!stored) return stored.failure();
  chunks_written += written;
  // Compressed: the list's digests are hexadecimal text, about half of which zstd takes away.
  auto packed = compressor.compress(chunk_list_json(list));
  if (!packed) return fail("cannot compress the chunk list of " + display(file) + ": " + packed.error());
  return store_bytes(options, *packed);
}

// What the chunk route costs a launcher that holds `old_file`: the chunk list and every chunk
// object the old file does not hold.
std::optional<uint64_t> chunk_route_cost(const PublishOptions& options, const ObjectRef& list_ref,
                                         const fs::path& old_file) {
  auto text = read_text_file(options.site / object_path(list_ref.sha256));
  if (!text) return std::nullopt;
  auto listed = decompress_bytes(*text, kChunkListBodyLimit);
  if (!listed) return std::nullopt;
  auto list = parse_chunk_list(*listed);
  auto old = platform::MappedFile::open_read(old_file);
  if (!list || !old) return std::nullopt;
  const auto held = chunks_by_digest(old->bytes());
  uint64_t cost = list_ref.size;
  std::unordered_set<std::string> fetched;
  for (const ChunkRef& chunk : list->chunks) {
    if (!held.contains(chunk.sha256) && fetched.insert(chunk.sha256).second) {
      cost += chunk.object.size + kChunkRequestCost;  // as the launcher weighs it
    }
  }
  return cost;
}

// The index of the release the site holds now, or none.
ReleaseIndex read_earlier_index(const fs::path& site, const PlatformBuild* previous) {
  ReleaseIndex earlier;
  if (previous && previous->index) {
    // Our own site: an index that cannot be read only costs compressing again.
    if (auto text = read_text_file(site / object_path(previous->index->sha256))) {
      if (auto parsed = parse_release_index(*text)) earlier = std::move(*parsed);
    }
  }
  return earlier;
}

// `earlier` is read_earlier_index's for `previous`.
Result<ObjectRef> publish_objects(const PublishOptions& options, const std::string& platform_name,
                                  const PlatformBuild* previous, const PlatformBuild& build,
                                  const std::vector<fs::path>& staged, const fs::path& scratch,
                                  unsigned threads, ProgressTracker& progress,
                                  PublishSummary& summary, const ReleaseIndex& earlier) {
  const auto started = Clock::now();
  // An index with any compressed object or chunk list was made at a level above 0, so it also
  // holds that level's decision for the contents it gave none: they do not compress. An index
  // of plain files alone may come from `--level 0`, which decided nothing.
  const bool earlier_compressed =
      std::any_of(earlier.files.begin(), earlier.files.end(), [](const auto& item) {
        return item.second.zstd || item.second.chunks || !item.second.patches.empty();
      });
  // One job per distinct content. The build's digests are lowercase already (Sha256's text, or
  // the previous release's lowered by publish_release), as the index spells them.
  std::vector<size_t> firsts;
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t i = 0; i < build.files.size(); ++i) {
    if (seen.emplace(build.files[i].sha256, i).second) firsts.push_back(i);
  }
  std::stable_sort(firsts.begin(), firsts.end(),
                   [&](size_t a, size_t b) { return build.files[a].size > build.files[b].size; });
  std::vector<IndexEntry> entries(firsts.size());
  std::atomic<size_t> written{0};
  std::atomic<size_t> reused{0};
  std::atomic<size_t> chunks_written{0};
  const unsigned object_threads = thread_count(threads, firsts.size());
  // What zstd's workers may take for one file: every core the publish has.
  const unsigned cores = thread_count(options.threads, ~size_t{0});
  CoreShare share;
  uint64_t object_bytes = 0;
  for (const size_t first : firsts) object_bytes += build.files[first].size;
  progress.begin("compressing", firsts.size(), object_bytes);
  std::vector<std::unique_ptr<BlockCompressor>> compressors(object_threads);
  for (auto& compressor : compressors) compressor = std::make_unique<BlockCompressor>(options.level);
  std::vector<std::vector<char>> probe_rooms(object_threads);
  const auto on_site = [&](const ObjectRef& object) {
    const auto info = platform::file_info(options.site / object_path(object.sha256));
    return info && info->regular && info->size == object.size;
  };
  auto made = run_parallel(
      firsts.size(), object_threads, [&](size_t job, unsigned thread) -> Status {
        const FileEntry& file = build.files[firsts[job]];
        if (auto stored = store_plain_object(options, staged[firsts[job]], file); !stored) {
          return stored;
        }
        // An empty file costs nothing to fetch; level 0 compresses nothing.
        if (file.size == 0 || options.level == 0) {
          progress.file_done(file.size);
          return {};
        }
        const auto old = earlier.files.find(file.sha256);
        const auto done = [&](Status status) {
          if (status) progress.file_done(file.size);
          return status;
        };
        if (file.size >= kChunkedFileMin) {
          // The chunk list an earlier release made names every chunk; the chunks themselves are
          // checked when the list is read back (prune keeps them together).
          if (old != earlier.files.end() && old->second.chunks && on_site(*old->second.chunks)) {
            entries[job].chunks = old->second.chunks;
          } else {
            // A large file's chunks take every core, as zstd's workers would.
            const unsigned chunk_threads = file.size >= kThreadedChunksMin ? cores : 1;
            CoreShare::Hold hold(share, chunk_threads > 1);
            size_t made_chunks = 0;
            auto list = publish_chunks(options, staged[firsts[job]], *compressors[thread],
                                       made_chunks, chunk_threads);
            if (!list) return list.failure();
            entries[job].chunks = *list;
            chunks_written += made_chunks;
          }
        }
        if (old != earlier.files.end() && old->second.zstd && on_site(*old->second.zstd)) {
          entries[job].zstd = old->second.zstd;
          entries[job].patches = old->second.patches;
          ++reused;
          return done({});
        }
        // The earlier release found these bytes not worth an object: a next release's thousands
        // of unchanged files are not mapped and probed again.
        if (old != earlier.files.end() && earlier_compressed) return done({});
        // Bytes that do not compress (assets compressed already) get no object: the plain file
        // is as small, and the slow levels would spend minutes finding that out.
        if (file.size <= kReadWholeMax) {
          if (auto bytes = read_whole(staged[firsts[job]], file.size, probe_rooms[thread]);
              bytes && !compresses(*bytes)) {
            return done({});
          }
        } else if (auto mapped = platform::MappedFile::open_read(staged[firsts[job]]);
                   mapped && !compresses(mapped->bytes())) {
          return done({});
        }
        const fs::path packed = scratch / ("object-" + std::to_string(job));
        const unsigned workers = zstd_workers_for(file.size, options.level, false, cores);
        {
          CoreShare::Hold hold(share, workers > 0);
          if (auto compressed = compress_file(staged[firsts[job]], packed, options.level, workers);
              !compressed) {
            return compressed;
          }
        }
        const auto info = platform::file_info(packed);
        std::error_code ignored;
        // Kept only where it saves bytes: otherwise the plain file is the cheaper route.
        if (!info || info->size >= file.size) {
          fs::remove(packed, ignored);
          return done({});
        }
        auto object = store_object(options, packed);
        if (!object) return object.failure();
        entries[job].zstd = *object;
        ++written;
        return done({});
      });
  if (!made) return made.failure();

  // Patches from the release the site holds now, for every file whose path it has with other
  // content: the old file is still in place, the new one staged.
  struct PatchJob {
    size_t file;
    std::string from;
    fs::path old_file;
    uint64_t old_size = 0;
    std::optional<ObjectRef> object;
    std::optional<uint64_t> chunk_cost;  // of the chunk route from the same old file
  };
  std::vector<PatchJob> patch_jobs;
  if (previous && options.level > 0) {
    std::unordered_map<std::string_view, const FileEntry*> old_by_path;
    for (const FileEntry& old : previous->files) old_by_path.emplace(old.path, &old);
    std::unordered_set<std::string> planned;
    for (size_t i = 0; i < build.files.size(); ++i) {
      const FileEntry& file = build.files[i];
      const auto old = old_by_path.find(file.path);
      if (old == old_by_path.end() || file.size == 0 || old->second->size == 0 ||
          digests_match(old->second->sha256, file.sha256)) {
        continue;
      }
      // One patch per pair of contents, however many paths share it.
      if (!planned.insert(lowercase_digest(old->second->sha256) + file.sha256).second) {
        continue;
      }
      fs::path old_file = site_copy_path(options.site, platform_name, file.path);
      const auto info = platform::file_info(old_file);
      if (!info || !info->regular || info->size != old->second->size) continue;
      patch_jobs.push_back({i, lowercase_digest(old->second->sha256), old_file, info->size,
                            std::nullopt, std::nullopt});
    }
  }
  std::unordered_map<std::string_view, size_t> job_of;
  for (size_t job = 0; job < firsts.size(); ++job) job_of[build.files[firsts[job]].sha256] = job;
  std::atomic<size_t> patches_made{0};
  // Largest first, so the threads finish together and the files that take every core come
  // before the others.
  std::vector<size_t> patch_order(patch_jobs.size());
  for (size_t i = 0; i < patch_order.size(); ++i) patch_order[i] = i;
  std::stable_sort(patch_order.begin(), patch_order.end(), [&](size_t a, size_t b) {
    return build.files[patch_jobs[a].file].size > build.files[patch_jobs[b].file].size;
  });
  uint64_t patch_bytes = 0;
  for (const PatchJob& patch : patch_jobs) patch_bytes += build.files[patch.file].size;
  progress.begin("patching", patch_jobs.size(), patch_bytes);
  // Each thread's room for small files and its zstd context, kept from one patch to the next.
  struct PatchRoom {
    std::vector<char> old_bytes;
    std::vector<char> new_bytes;
    PatchCompressor compressor;
  };
  const unsigned patch_threads = thread_count(threads, patch_jobs.size());
  std::vector<std::unique_ptr<PatchRoom>> rooms(patch_threads);
  for (auto& room : rooms) room = std::make_unique<PatchRoom>();
  auto patched = run_parallel(
      patch_jobs.size(), patch_threads, [&](size_t index, unsigned thread) -> Status {
        const size_t job = patch_order[index];
        PatchJob& patch = patch_jobs[job];
        const FileEntry& file = build.files[patch.file];
        const fs::path& new_file = staged[patch.file];
        if (patch.old_size <= kReadWholeMax && file.size <= kReadWholeMax) {
          PatchRoom& room = *rooms[thread];
          auto old_bytes = read_whole(patch.old_file, patch.old_size, room.old_bytes);
          if (!old_bytes) return old_bytes.failure();
          auto new_bytes = read_whole(new_file, file.size, room.new_bytes);
          if (!new_bytes) return new_bytes.failure();
          CoreShare::Hold hold(share, false);
          auto bytes =
              room.compressor.patch(*old_bytes, *new_bytes, level_for(*new_bytes, options.level));
          if (!bytes) {
            return fail("cannot make a patch for " + display(new_file) + ": " + bytes.error());
          }
          auto object = store_bytes(options, *bytes);
          if (!object) return object.failure();
          patch.object = *object;
        } else {
          const fs::path packed = scratch / ("patch-" + std::to_string(job));
          int level = options.level;
          // level_for lowers only the slow levels: the fast ones need no look at the bytes.
          if (level > 3) {
            if (auto mapped = platform::MappedFile::open_read(new_file)) {
              level = level_for(mapped->bytes(), level);
            }
          }
          const unsigned workers = patch_workers_for(patch.old_size, file.size, level, cores);
          {
            CoreShare::Hold hold(share, workers > 0);
            if (auto made_patch = create_patch(patch.old_file, new_file, packed, level, workers);
                !made_patch) {
              return made_patch;
            }
          }
          CoreShare::Hold hold(share, false);
          auto object = store_object(options, packed);
          if (!object) return object.failure();
          patch.object = *object;
        }
        ++patches_made;
        const IndexEntry& entry = entries[job_of.at(file.sha256)];
        if (entry.chunks) {
          patch.chunk_cost = chunk_route_cost(options, *entry.chunks, patch.old_file);
        }
        progress.file_done(file.size);
        return {};
      });
  if (!patched) return patched.failure();
  const auto cheapest_other = [&](const IndexEntry& entry, uint64_t size) {
    return entry.zstd ? std::min(entry.zstd->size, size) : size;
  };
  for (const PatchJob& patch : patch_jobs) {
    const FileEntry& file = build.files[patch.file];
    IndexEntry& entry = entries[job_of.at(file.sha256)];
    // Kept only where it beats every other route.
    if (patch.object && patch.object->size < cheapest_other(entry, file.size) &&
        patch.object->size < patch.chunk_cost.value_or(~uint64_t{0})) {
      entry.patches.push_back({patch.from, *patch.object});
    }
  }
  // Patches that earlier releases made into contents this release still has stay usable.
  for (size_t job = 0; job < firsts.size(); ++job) {
    const auto old = earlier.files.find(build.files[firsts[job]].sha256);
    if (old == earlier.files.end()) continue;
    IndexEntry& entry = entries[job];
    for (const PatchRef& patch : old->second.patches) {
      const bool known = std::any_of(entry.patches.begin(), entry.patches.end(),
                                     [&](const PatchRef& p) { return p.from == patch.from; });
      const auto info = platform::file_info(options.site / object_path(patch.object.sha256));
      if (!known && info && info->size == patch.object.size &&
          patch.object.size < cheapest_other(entry, build.files[firsts[job]].size)) {
        entry.patches.push_back(patch);
      }
    }
  }
  summary.patches_written = patches_made;

  ReleaseIndex index;
  for (size_t job = 0; job < firsts.size(); ++job) {
    IndexEntry& entry = entries[job];
    const FileEntry& file = build.files[firsts[job]];
    entry.plain = ObjectRef{file.sha256, file.size};
    if (entry.zstd) summary.object_bytes += entry.zstd->size;
    if (entry != IndexEntry{}) index.files[file.sha256] = std::move(entry);
  }
  const std::string text = release_index_json(index);
  platform::Sha256 sha;
  sha.update(text.data(), text.size());
  const ObjectRef ref{sha.finish_hex(), text.size()};
  const fs::path target = options.site / object_path(ref.sha256);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) {
    return fail("cannot create " + display(target.parent_path()) + ": " +
                platform::error_code_text(error));
  }
  if (auto saved = platform::write_file_atomically(target, text); !saved) {
    return fail("cannot write " + display(target) + ": " + saved.error());
  }
  fs::permissions(target, fs::perms(0644), fs::perm_options::replace, error);
  summary.objects_written = written;
  summary.objects_reused = reused;
  summary.chunks_written = chunks_written;
  summary.object_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return ref;
}

bool is_release_version(std::string_view version) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto suffix_char = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  };
  size_t at = 0;
  // Numbers joined by dots: no empty number, no dot at either end.
  for (;;) {
    const size_t start = at;
    while (at < version.size() && digit(version[at])) ++at;
    if (at == start) return false;
    if (at == version.size() || version[at] != '.') break;
    ++at;
  }
  if (at == version.size()) return true;
  if (version[at] != '-' || at + 1 == version.size()) return false;
  for (++at; at < version.size(); ++at) {
    if (!suffix_char(version[at])) return false;
  }
  return true;
}

namespace {

// Where a pre-loaded release's build waits until it is made current. Only the publisher reads it;
// the launcher knows the release by its index alone.
fs::path preload_record_path(const fs::path& site, const std::string& platform,
                             const std::string& version) {
  return site / "preloads" / platform / (version + ".json");
}

// "2027-01-10T18:00:00Z": a time every reader reads the same way.
bool is_live_at_text(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
  }
  return true;
}

// The version the current manifest names as the next release of `platform`, if any.
std::optional<std::string> pending_preload(const Manifest& manifest, const std::string& platform) {
  const auto build = manifest.platforms.find(platform);
  if (build == manifest.platforms.end() || !build->second.preload) return std::nullopt;
  return build->second.preload->version;
}

Status check_preload_options(const PublishOptions& options, const Manifest& manifest,
                             const std::string& platform) {
  if (!options.preload) {
    if (!options.live_at.empty()) return fail("--live-at needs --preload");
    return {};
  }
  if (!manifest.platforms.contains(platform)) {
    return fail("--preload needs a current release of " + platform +
                " on the site: publish one first");
  }
  if (options.level == 0) return fail("--preload needs objects: use a --level above 0");
  // What players read and where they fetch from change when the release goes live.
  if (options.news_file || !options.news_languages.empty() || !options.mirrors.empty() ||
      options.clear_mirrors || options.launcher_file) {
    return fail("--preload changes nothing players see: give --news, --news-lang, --mirror, "
                "--no-mirrors and --launcher when publishing the release as current");
  }
  if (!options.live_at.empty() && !is_live_at_text(options.live_at)) {
    return fail("--live-at \"" + utf8_lossy(options.live_at) +
                "\" is not a time: use UTC as 2027-01-10T18:00:00Z");
  }
  return {};
}

// Signs (with `key`) and writes the manifest, the statement first.
Status write_site_manifest(const PublishOptions& options, const Manifest& manifest,
                           const std::optional<SecretReleaseKey>& key, PublishSummary& summary) {
  const fs::path manifest_file = options.site / "manifest.json";
  const std::string manifest_text = manifest_json(manifest);
  // The statement first: a launcher that reads the new manifest always finds its signature.
  if (key) {
    auto statement = write_statement(options.site, manifest_text, *key, options.expires_in_days);
    if (!statement) return statement.failure();
    summary.sequence = statement->sequence;
  }
  if (auto written = platform::write_file_atomically(manifest_file, manifest_text); !written) {
    return fail("cannot write " + display(manifest_file) + ": " + written.error());
  }
  // The web server reads the manifest as another user.
  std::error_code error;
  fs::permissions(manifest_file, fs::perms(0644), fs::perm_options::replace, error);
  return {};
}

// Keeps the pre-loaded release's build for the day it goes live, and names it in the current
// manifest, which is otherwise written again as it was (a pre-load replaces an earlier one).
Status announce_preload(const PublishOptions& options, const std::string& platform,
                        PlatformBuild build, const std::optional<SecretReleaseKey>& key,
                        PublishSummary& summary) {
  Manifest record;
  record.version = options.version;
  const ObjectRef index = *build.index;
  record.platforms.emplace(platform, std::move(build));
  const fs::path record_file = preload_record_path(options.site, platform, options.version);
  std::error_code error;
  fs::create_directories(record_file.parent_path(), error);
  if (error) {
    return fail("cannot create " + display(record_file.parent_path()) + ": " +
                platform::error_code_text(error));
  }
  if (auto written = platform::write_file_atomically(record_file, manifest_json(record));
      !written) {
    return fail("cannot write " + display(record_file) + ": " + written.error());
  }
  auto current = read_existing_manifest(options.site / "manifest.json");
  if (!current) return current.failure();
  current->platforms[platform].preload = Preload{options.version, index, options.live_at};
  return write_site_manifest(options, *current, key, summary);
}

// Makes a pre-loaded release current from what its pre-load put on the site: its index and
// objects stand, and each changed file's plain copy comes from its object. Nothing when the game
// folder no longer holds exactly that release: it is then published as any other.
std::optional<Result<PublishSummary>> promote_preload(
    const PublishOptions& options, const std::string& platform, Manifest& manifest,
    const std::vector<SourceFile>& files, const std::string& launch,
    const std::optional<SecretReleaseKey>& key, Clock::time_point started) {
  if (options.launcher_file || options.level == 0) return std::nullopt;
  const fs::path record_file = preload_record_path(options.site, platform, options.version);
  auto text = read_text_file(record_file);
  if (!text) return std::nullopt;
  auto record = parse_manifest(*text);
  if (!record || !record->platforms.contains(platform)) return std::nullopt;
  PlatformBuild build = record->platforms.at(platform);
  if (!build.index || build.files.size() != files.size()) return std::nullopt;
  std::vector<fs::path> sources;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileEntry& entry = build.files[i];
    if (entry.path != files[i].path || entry.size != files[i].size ||
        entry.exec != files[i].exec) {
      return std::nullopt;
    }
    sources.push_back(files[i].source);
  }
  const unsigned threads = thread_count(options.threads, files.size());
  auto digests = hash_files(sources, threads);
  if (!digests) return Result<PublishSummary>(digests.failure());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!digests_match((*digests)[i], build.files[i].sha256)) return std::nullopt;
  }

  std::unordered_map<std::string_view, const FileEntry*> current_files;
  if (const auto current = manifest.platforms.find(platform); current != manifest.platforms.end()) {
    for (const FileEntry& entry : current->second.files) current_files.emplace(entry.path, &entry);
  }
  Staging staging(options.site / (".publish-" + std::to_string(platform::process_id())));
  std::error_code error;
  fs::remove_all(staging.folder(), error);
  fs::create_directories(staging.folder(), error);
  if (error) {
    return Result<PublishSummary>(fail("cannot create " + display(staging.folder()) + ": " +
                                       platform::error_code_text(error)));
  }
  PublishSummary summary;
  for (size_t i = 0; i < build.files.size(); ++i) {
    const FileEntry& entry = build.files[i];
    const fs::path target = site_copy_path(options.site, platform, entry.path);
    summary.bytes += entry.size;
    const auto before = current_files.find(entry.path);
    if (before != current_files.end() && digests_match(before->second->sha256, entry.sha256) &&
        before->second->exec == entry.exec) {
      if (const auto info = platform::file_info(target); info && info->size == entry.size) {
        ++summary.files_kept;
        continue;
      }
    }
    const fs::path object = options.site / object_path(lowered_hex(entry.sha256));
    const fs::path copy = staging.folder() / std::to_string(i);
    // The object is the bytes the pre-load hashed; the source only matched them.
    const fs::path from = platform::file_info(object) ? object : files[i].source;
    if (auto copied = copy_into(from, copy, entry.exec); !copied) {
      return Result<PublishSummary>(copied.failure());
    }
    if (auto moved = move_into_place(copy, target); !moved) {
      return Result<PublishSummary>(moved.failure());
    }
  }
  if (auto flushed = platform::flush_file_system(options.site); !flushed) {
    return Result<PublishSummary>(
        fail("cannot write " + display(options.site) + ": " + flushed.error()));
  }
  build.launch = launch;
  build.preload.reset();
  manifest.version = options.version;
  manifest.platforms[platform] = std::move(build);
  if (auto written = write_site_manifest(options, manifest, key, summary); !written) {
    return Result<PublishSummary>(written.failure());
  }
  fs::remove(record_file, error);
  summary.files = files.size();
  summary.threads = threads;
  summary.from_preload = true;
  summary.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return Result<PublishSummary>(std::move(summary));
}

}  // namespace

Result<PublishSummary> publish_release(const PublishOptions& options) {
  const auto started = Clock::now();
  const std::string platform_name =
      options.platform.empty() ? std::string(kPlatformName) : options.platform;
  if (!is_valid_platform_name(platform_name)) {
    return fail("--platform " + platform_name + ": use letters, digits, \"-\", \"_\" and \".\"");
  }
  if (!is_release_version(options.version)) {
    return fail("--version \"" + utf8_lossy(options.version) +
                "\" is not a version: use numbers joined by dots, such as 1.4.2, optionally "
                "followed by \"-\" and letters, digits, dots or dashes, such as 1.4.2-beta.1");
  }
  // A release pre-loaded is published a second time to make it current.
  bool promoting = false;
  {
    auto current = read_existing_manifest(options.site / "manifest.json");
    if (!current) return current.failure();
    if (auto checked = check_preload_options(options, *current, platform_name); !checked) {
      return checked.failure();
    }
    promoting = !options.preload && pending_preload(*current, platform_name) == options.version;
  }
  // One version names one build of a platform: players and support tell releases apart by it.
  {
    auto published = load_release_record(options.site);
    if (!published) return published.failure();
    for (const PublishedRelease& release : *published) {
      if (release.version == options.version && release.platform == platform_name &&
          !promoting) {
        return fail("version " + options.version + " of " + platform_name +
                    " is already published on this site; give the new release a version of "
                    "its own");
      }
    }
  }
  if (options.launcher_file.has_value() != !options.launcher_version.empty()) {
    return fail("--launcher and --launcher-version go together");
  }
  if (!options.launcher_version.empty() && !is_valid_utf8(options.launcher_version)) {
    return fail("--launcher-version must be UTF-8 text");
  }
  if (!is_valid_utf8(options.launch)) return fail("--launch must be UTF-8 text");
  if (options.expires_in_days && !options.sign_key) return fail("--expires-in needs --sign");
  if (options.level < 0 || options.level > 22) return fail("--level must be 0 to 22");
  if (options.clear_mirrors && !options.mirrors.empty()) {
    return fail("--mirror and --no-mirrors exclude each other");
  }
  for (const std::string& mirror : options.mirrors) {
    // The launcher would pass over an address it cannot use; say so here instead.
    if (download_sources("https://base.invalid/", {mirror}).size() != 2) {
      return fail("--mirror " + mirror + ": use a full http:// or https:// address of a folder");
    }
  }
  // The key before any copying: a release that cannot be signed is not published at all.
  std::optional<SecretReleaseKey> key;
  if (options.sign_key) {
    auto loaded = load_secret_key(*options.sign_key);
    if (!loaded) return loaded.failure();
    key = std::move(*loaded);
  }

  // The site's manifest and the previous release's index are read and parsed on a second core
  // while the game folder is walked: in a release of thousands of files each takes a while.
  const fs::path manifest_file = options.site / "manifest.json";
  Result<Manifest> manifest = Manifest{};
  ReleaseIndex earlier;
  auto read_site = [&] {
    manifest = read_existing_manifest(manifest_file);
    if (!manifest) return;
    const auto build = manifest->platforms.find(platform_name);
    earlier = read_earlier_index(options.site,
                                 build == manifest->platforms.end() ? nullptr : &build->second);
  };
  std::thread reader;
  if (thread_count(options.threads, 2) > 1) {
    reader = std::thread(read_site);
  } else {
    read_site();
  }
  auto files =
      collect_files(options.game_dir, options.exec_globs, thread_count(options.threads, ~size_t{0}));
  if (reader.joinable()) reader.join();
  if (!files) return files.failure();
  if (!manifest) return manifest.failure();

  const auto previous = manifest->platforms.find(platform_name);
  auto launch = choose_launch(options, *files,
                              previous == manifest->platforms.end() ? nullptr : &previous->second);
  if (!launch) return launch.failure();
  if (options.news_file) {
    auto news = read_news(*options.news_file);
    if (!news) return news.failure();
    manifest->news = std::move(*news);
    // Translations of the news before it would say something else.
    manifest->news_by_language.clear();
  }
  for (const auto& [tag, file] : options.news_languages) {
    auto news = read_news(file);
    if (!news) return news.failure();
    manifest->news_by_language.insert_or_assign(tag, std::move(*news));
  }
  manifest->version = options.version;
  if (options.clear_mirrors) manifest->mirrors.clear();
  if (!options.mirrors.empty()) manifest->mirrors = options.mirrors;
  if (promoting) {
    if (auto promoted =
            promote_preload(options, platform_name, *manifest, *files, *launch, key, started)) {
      return std::move(*promoted);
    }
  }

  std::error_code error;
  fs::create_directories(options.site, error);
  if (error) {
    return fail("cannot create " + display(options.site) + ": " + platform::error_code_text(error));
  }
  Staging staging(options.site / (".publish-" + std::to_string(platform::process_id())));
  fs::remove_all(staging.folder(), error);
  fs::create_directories(staging.folder(), error);
  if (error) {
    return fail("cannot create " + display(staging.folder()) + ": " +
                platform::error_code_text(error));
  }

  // Copies first, then the digests of the copies: what is published is exactly what was hashed.
  struct Job {
    const fs::path* source = nullptr;
    fs::path staged;  // the copy, named when it is made; the site's copy when kept
    uint64_t size = 0;
    bool exec = false;
    const FileEntry* before = nullptr;  // the previous release's entry for the same path
    bool kept = false;                  // the site's copy from `before` holds these bytes
  };
  std::unordered_map<std::string_view, const FileEntry*> previous_files;
  if (previous != manifest->platforms.end()) {
    for (const FileEntry& entry : previous->second.files) previous_files.emplace(entry.path, &entry);
  }
  std::vector<Job> jobs;
  for (size_t i = 0; i < files->size(); ++i) {
    const SourceFile& file = (*files)[i];
    const auto before = previous_files.find(file.path);
    jobs.push_back({&file.source, {}, file.size, file.exec,
                    before == previous_files.end() ? nullptr : before->second});
  }
  if (options.launcher_file) jobs.push_back({&*options.launcher_file, {}, 0, true});
  // Largest first, so the threads finish together.
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return jobs[a].size > jobs[b].size; });

  const unsigned threads = thread_count(options.threads, jobs.size());
  ProgressTracker progress(options.progress);
  uint64_t source_bytes = 0;
  for (const Job& job : jobs) source_bytes += job.size;
  progress.begin("copying", jobs.size(), source_bytes);
  // A file whose bytes the previous release published at the same path keeps the site's copy:
  // a studio's next build changes a few files of thousands, and copying, hashing and renaming
  // the others again would cost far more than the changes. Its source is read once to compare;
  // what the site holds was hashed when it was published.
  std::vector<std::unique_ptr<char[]>> buffers(threads);
  for (auto& buffer : buffers) buffer = std::make_unique<char[]>(kReadBufferSize);
  auto keep_published = [&](Job& job, unsigned thread) {
    const FileEntry* before = job.before;
    if (before == nullptr || before->size != job.size || before->exec != job.exec) return false;
    const fs::path published = site_copy_path(options.site, platform_name, before->path);
    const auto info = platform::file_info(published);
    if (!info || info->size != before->size) return false;
    const auto digest = hash_one(*job.source, buffers[thread].get());
    if (!digest || !digests_match(*digest, before->sha256)) return false;
    job.staged = published;
    job.kept = true;
    return true;
  };
  if (auto copied = run_parallel(order.size(), threads,
                                 [&](size_t i, unsigned thread) -> Status {
                                   Job& job = jobs[order[i]];
                                   if (!keep_published(job, thread)) {
                                     job.staged = staging.folder() /
                                                  (order[i] < files->size()
                                                       ? std::to_string(order[i])
                                                       : std::string("launcher"));
                                     if (auto done = copy_into(*job.source, job.staged, job.exec);
                                         !done) {
                                       return done;
                                     }
                                   }
                                   progress.file_done(job.size);
                                   return {};
                                 });
      !copied) {
    return copied.failure();
  }
  std::vector<fs::path> staged;
  std::vector<size_t> copied_order;
  for (const size_t i : order) {
    if (jobs[i].kept) continue;
    staged.push_back(jobs[i].staged);
    copied_order.push_back(i);
  }
  const auto hashing = Clock::now();
  progress.begin("hashing", jobs.size(), source_bytes);
  auto ordered_digests =
      hash_files(staged, threads, [&](uint64_t size) { progress.file_done(size); });
  if (!ordered_digests) return ordered_digests.failure();
  const double hash_seconds = std::chrono::duration<double>(Clock::now() - hashing).count();
  std::vector<std::string> digests(jobs.size());
  for (size_t i = 0; i < copied_order.size(); ++i) {
    digests[copied_order[i]] = (*ordered_digests)[i];
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].kept) digests[i] = lowered_hex(jobs[i].before->sha256);
  }

  PlatformBuild build;
  build.launch = *launch;
  uint64_t bytes = 0;
  for (size_t i = 0; i < files->size(); ++i) {
    const SourceFile& file = (*files)[i];
    if (jobs[i].kept) {
      // keep_published found the site's copy at the size the previous release gave it.
      build.files.push_back(FileEntry{file.path, jobs[i].before->size, digests[i], file.exec});
      bytes += jobs[i].before->size;
      continue;
    }
    // The size of the copy: the source may have changed since the walk.
    const auto info = platform::file_info(jobs[i].staged);
    if (!info) {
      return fail("cannot read " + display(jobs[i].staged) + ": " +
                  platform::os_error_text(platform::last_os_error()));
    }
    build.files.push_back(FileEntry{file.path, info->size, digests[i], file.exec});
    bytes += info->size;
  }
  if (options.launcher_file) {
    const std::string& digest = digests.back();
    const std::string name = path_to_utf8(options.launcher_file->filename());
    // Named by content: a launcher still reading the old manifest keeps finding its file.
    const std::string url =
        "launcher/" + platform_name + "/" + digest.substr(0, 16) + "/" + encode_url_segment(name);
    build.launcher = LauncherBuild{options.launcher_version, url, digest};
  }

  PublishSummary summary;
  // Where each file of the release is now: its copy in the staging folder, or the site's copy.
  std::vector<fs::path> staged_files;
  {
    for (size_t i = 0; i < files->size(); ++i) staged_files.push_back(std::move(jobs[i].staged));
    const fs::path scratch = staging.folder() / "objects";
    fs::create_directories(scratch, error);
    if (error) {
      return fail("cannot create " + display(scratch) + ": " + platform::error_code_text(error));
    }
    auto index = publish_objects(
        options, platform_name, previous == manifest->platforms.end() ? nullptr : &previous->second,
        build, staged_files, scratch, threads, progress, summary, earlier);
    if (!index) return index.failure();
    build.index = *index;
  }

  // A pre-load leaves the plain paths to the current release: launchers without objects read
  // them.
  for (size_t i = 0; i < files->size() && !options.preload; ++i) {
    if (jobs[i].kept) continue;
    const fs::path target = site_copy_path(options.site, platform_name, (*files)[i].path);
    if (auto moved = move_into_place(staged_files[i], target); !moved) return moved.failure();
  }
  if (build.launcher) {
    fs::path target = options.site / "launcher" / platform_name / digests.back().substr(0, 16) /
                      options.launcher_file->filename();
    if (auto moved = move_into_place(jobs.back().staged, target); !moved) return moved.failure();
  }

  // Every object and copy on disk before anything names them: a crash after the manifest is
  // written must not leave it naming empty files.
  if (auto flushed = platform::flush_file_system(options.site); !flushed) {
    return fail("cannot write " + display(options.site) + ": " + flushed.error());
  }
  // Recorded before the manifest names the release, so a prune never misses it (a pre-loaded
  // release was recorded when it was pre-loaded).
  if (!promoting) {
    if (auto recorded = record_release(options.site,
                                       PublishedRelease{options.version, platform_name,
                                                        build.index ? build.index->sha256 : ""});
        !recorded) {
      return recorded.failure();
    }
  }
  if (options.preload) {
    if (auto announced = announce_preload(options, platform_name, std::move(build), key, summary);
        !announced) {
      return announced.failure();
    }
  } else {
    manifest->platforms[platform_name] = std::move(build);
    if (auto written = write_site_manifest(options, *manifest, key, summary); !written) {
      return written.failure();
    }
    if (promoting) {
      fs::remove(preload_record_path(options.site, platform_name, options.version), error);
    }
  }

  summary.files = files->size();
  summary.bytes = bytes;
  summary.threads = threads;
  summary.hash_seconds = hash_seconds;
  for (const Job& job : jobs) {
    if (job.kept) {
      ++summary.files_kept;
    } else {
      summary.hashed_bytes += job.size;
    }
  }
  summary.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return summary;
}

std::string progress_text(const PublishProgress& progress) {
  std::string text(progress.stage);
  text += ": " + std::to_string(progress.files_done) + " of " + std::to_string(progress.files) +
          " files, " + format_size(progress.bytes_done) + " of " + format_size(progress.bytes);
  // A rate over less than a tenth of a second says more about the clock than the work.
  if (progress.seconds >= 0.1) {
    text += ", " + format_rate(static_cast<double>(progress.bytes_done) / progress.seconds);
  }
  return text;
}

std::string summary_text(const PublishSummary& summary) {
  const double rate = summary.hash_seconds > 0
                         ? static_cast<double>(summary.hashed_bytes) / summary.hash_seconds
                         : 0;
  char text[256];
  std::snprintf(text, sizeof text,
                "published %zu files, %llu bytes (%s) in %.2f s; hashing %.0f MB/s on %u "
                "threads",
                summary.files, static_cast<unsigned long long>(summary.bytes),
                format_size(summary.bytes).c_str(), summary.seconds, rate / 1e6, summary.threads);
  std::string line = text;
  if (summary.files_kept > 0) {
    line += "; " + std::to_string(summary.files_kept) + " unchanged files kept in place";
  }
  if (summary.objects_written + summary.objects_reused + summary.patches_written +
          summary.chunks_written >
      0) {
    char objects[256];
    std::snprintf(objects, sizeof objects,
                  "; compressed objects %s (%zu new, %zu kept), %zu patches, %zu new chunks, "
                  "in %.2f s",
                  format_size(summary.object_bytes).c_str(), summary.objects_written,
                  summary.objects_reused, summary.patches_written, summary.chunks_written,
                  summary.object_seconds);
    line += objects;
  }
  if (summary.from_preload) line += "; made current from its pre-load, no object made again";
  if (summary.sequence > 0) line += "; signed, sequence " + std::to_string(summary.sequence);
  return line;
}

}  // namespace vantir::tools

// Game files downloaded several at a time on the run's transfer loop. Each file in flight is
// one Transfer, which owns its part file, hasher, retry count and range offset; the loop hands
// each finished request to its Transfer; the run sees only finished or failed files.
//
// [SECTION] Transfer: one file in flight
// [SECTION] Engine: the loop
// [SECTION] Local copies
// [SECTION] The run's stages

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"
#include "model/language.h"
#include "model/size_text.h"
#include "platform/disk_space.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "release/chunk_hasher.h"
#include "fetch/chunk_route.h"
#include "release/chunks.h"
#include "fetch/curl_recipe.h"
#include "fetch/transfers.h"
#include "fetch/part_files.h"
#include "fetch/run_sources.h"
#include "release/relative_path.h"
#include "release/release_index.h"
#include "fetch/transfer_control.h"
#include "fetch/transfer_loop.h"
#include "fetch/zstd_codec.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A body may run this far past the manifest's size (sizes are sometimes a little off); beyond
// it a broken or hostile server would be filling the disk.
constexpr uint64_t kOverrun = uint64_t{1} << 20;
// A retry that moved the file on by this much starts the retry count afresh: a connection that
// drops every few megabytes still finishes, one that gives nothing does not.
constexpr uint64_t kRetryProgress = uint64_t{64} << 10;

std::string display(const fs::path& path) {
  return path_to_utf8(path);
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return lowered(std::string(a)) == lowered(std::string(b));
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The first byte of a "bytes {first}-{last}/{length}" Content-Range.
std::optional<uint64_t> range_start(std::string_view value) {
  value = trim(value);
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value = trim(value.substr(6));
  uint64_t first = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (error != std::errc() || end == value.data() || end == value.data() + value.size() ||
      *end != '-') {
    return std::nullopt;
  }
  return first;
}

bool retryable_status(long code) {
  return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

// Network failures that a later attempt may not meet again.
bool transient(CURLcode code) {
  switch (code) {
    // A name that does not resolve may resolve in a moment (a network still coming up).
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<PatchRef> proven_patch(const ReleaseIndex& index, const VerifiedCache& cache,
                                     const FileEntry& entry, const fs::path& target) {
  const auto found = index.files.find(lowered(entry.sha256));
  if (found == index.files.end() || found->second.patches.empty()) return std::nullopt;
  const auto record = cache.files.find(entry.path);
  if (record == cache.files.end() || record->second.sha256.empty()) return std::nullopt;
  const auto info = platform::file_info(target);
  if (!info || !info->regular || info->size != record->second.size ||
      info->modified != record->second.modified || info->size == 0) {
    return std::nullopt;
  }
  const std::string from = lowered(record->second.sha256);
  for (const PatchRef& patch : found->second.patches) {
    if (patch.from == from) return patch;
  }
  return std::nullopt;
}

namespace {

// A digest's place in a table: its lowercase text, hashed.
uint64_t digest_key(std::string_view sha256) {
  return std::hash<std::string>{}(lowered(std::string(sha256)));
}

// Whole seconds, rounded up: a pause is never said shorter than it is.
long long pause_seconds(std::chrono::milliseconds pause) {
  return std::max<long long>(1, (pause.count() + 999) / 1000);
}

std::string seconds_text(std::chrono::milliseconds pause) {
  return std::to_string(pause_seconds(pause)) + " s\u2026";
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// A configured easy handle with its error buffer; kept for the next file once one is done, so
// the root set is parsed once per handle rather than once per file.
struct Handle {
  std::unique_ptr<CURL, EasyDeleter> easy;
  char error[CURL_ERROR_SIZE] = {};
};

// The most bytes a body of `size` may have.
uint64_t body_limit(uint64_t size) {
  return size > ~uint64_t{0} - kOverrun ? ~uint64_t{0} : size + kOverrun;
}

// One entry of the list with its target and request, made when the file starts: only files in
// flight hold one, so a long list costs no more than its entries.
struct Job {
  const FileEntry* entry = nullptr;
  std::vector<std::string_view> components;
  fs::path target;
  std::string url;
  // A file whose size nobody published (the new launcher) has only a ceiling.
  bool size_known = true;
  // The compressed object fetched in place of the plain file, while that route holds.
  std::optional<ObjectRef> object;
  // The patch from the old file in place, while that route holds (before the compressed one).
  std::optional<PatchRef> patch;
  // The file's bytes as an object of their own, which no later release changes: the plain
  // route's address where the index has one (else the plain path, which the next release
  // rewrites).
  std::optional<ObjectRef> plain;

  uint64_t limit() const { return size_known ? body_limit(entry->size) : entry->size; }
};

// How a run reports: game files count progress, name each file and are heard by a listener;
// a single file (the new launcher) may leave the counters and its caller's status line alone.
struct Reporting {
  bool count_progress = true;
  // Shown again after a retry line; empty: "Downloading {path}…" for each file.
  std::string busy_line;
  Message busy_message;  // the same for the player's language; empty: busy_line is shown as it is
};

class Engine;

// [SECTION] Transfer: one file in flight

struct Transfer {
  Engine* engine = nullptr;
  Job own_job;
  const Job* job = &own_job;
  fs::path part;
  std::string part_key;
  std::unique_ptr<Handle> handle;
  bool attached = false;

  platform::File out;
  std::unique_ptr<ChunkHasher> hasher = std::make_unique<ChunkHasher>();
  uint64_t hashed = 0;
  // Large bodies are hashed on another thread: their chunks wait in these buffers meanwhile.
  std::unique_ptr<char[]> ring;
  size_t ring_next = 0;
  // The ring buffer being filled: the body arrives in pieces of 16 KiB, handed to the digest and
  // the part file a whole buffer at a time. Not yet in the part file or the digest.
  char* pending = nullptr;
  size_t pending_size = 0;

  uint64_t written = 0;     // bytes in the part file, every one of them hashed
  uint64_t high_water = 0;  // most bytes the part file held in this run: what progress counts
  uint64_t asked_from = 0;  // the range asked for: the part file's length at the request
  uint64_t high_water_at_request = 0;
  int retries = 0;
  // Some body of this file went on from bytes of an earlier response or run: a digest that
  // fails may be the seam's fault, not the file's.
  bool continued = false;
  bool refetched = false;  // a continued file failed its digest and is being fetched anew
  size_t source = 0;       // the download source the next request goes to
  // Sources that answered the route's object with a refusal (4xx): it is asked elsewhere.
  std::vector<size_t> refused_by;
  size_t index = 0;        // the file's place in the list
  // The compressed route: its decoder, and the object's bytes taken so far.
  std::unique_ptr<ZstdDecoder> decoder;
  uint64_t received = 0;
  // The patch route: the old file, the part file it is decoded into (both mapped), the decoder.
  struct Patching {
    platform::MappedFile old_file;
    platform::MappedFile out;
    std::unique_ptr<PatchDecoder> decoder;
  };
  std::unique_ptr<Patching> patching;
  bool rate_paused = false;  // held back by the speed limit until the budget allows more
  bool fresh = true;         // the part file is still to be created for the next body
  Clock::time_point wake;    // when a waiting retry goes out

  // The response in progress.
  bool connected = false;
  bool headers_final = false;
  bool block_has_location = false;
  std::string block_encoding;
  std::string block_range;
  long final_code = 0;
  std::optional<Clock::time_point> last_data;
  bool gzip = false;
  bool gzip_ended = false;
  z_stream inflater{};
  bool inflater_ready = false;
  std::unique_ptr<char[]> inflated;

  // Why a callback stopped the transfer. `source`: the server sent what no file can be made of
  // (past the size, a broken encoding); another source may do better.
  enum class Stop { none, status, restart, permanent, silent, source };
  Stop stop = Stop::none;
  std::string stop_text;
  bool remove_part = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (inflater_ready) inflateEnd(&inflater);
  }

  const FileEntry& entry() const { return *job->entry; }

  // The buffer the next chunk for the digest goes into: the hasher may still read the one before
  // it, so each buffer taken must be handed to the digest before the next is taken.
  char* next_slot() {
    if (!ring) {
      ring = std::make_unique_for_overwrite<char[]>(ChunkHasher::kBuffers * kReadBufferSize);
    }
    return ring.get() + ring_next * kReadBufferSize;
  }
  void take_slot() { ring_next = (ring_next + 1) % ChunkHasher::kBuffers; }
  char* ring_slot() {
    char* slot = next_slot();
    take_slot();
    return slot;
  }

  void reset_hasher() {
    hasher = std::make_unique<ChunkHasher>();
    hashed = 0;
    ring_next = 0;
    pending = nullptr;
    pending_size = 0;
  }

  // Hands the buffer being filled to the digest and the part file.
  bool flush_pending() {
    if (pending_size == 0) return true;
    const std::span<const char> bytes(pending, pending_size);
    pending = nullptr;
    pending_size = 0;
    hasher->add(bytes.data(), bytes.size());
    hashed += bytes.size();
    if (auto put = out.write_all(bytes); !put) {
      halt(Stop::permanent, "disk write failed: " + put.error());
      return false;
    }
    written += bytes.size();
    return true;
  }

  void halt(Stop why, std::string text = {}) {
    if (stop != Stop::none) return;
    stop = why;
    stop_text = std::move(text);
  }

  // Reads what an earlier response or run left in the part file into the digest.
  bool absorb_part() {
    auto opened = platform::File::open_read(part);
    if (!opened) return false;
    for (;;) {
      // The final read finds nothing: its buffer stays free for the body's first bytes. Taken
      // for it, the body would be written into the buffer of the part file's last chunk while
      // the digest may still be reading it (a continued file failing its digest).
      char* slot = next_slot();
      const auto got = opened->read(std::span<char>(slot, kReadBufferSize));
      if (!got) return false;
      if (*got == 0) return true;
      take_slot();
      hasher->add(slot, *got);
      hashed += *got;
      written += *got;
    }
  }

  // Forgets the part file's bytes and the digest: the body starts again from its first byte.
  // The part file is emptied only when a body arrives, so a refused request leaves none.
  void start_from_zero() {
    out = platform::File();
    reset_hasher();
    written = 0;
    asked_from = 0;
    fresh = true;
    received = 0;
    if (decoder) decoder = std::make_unique<ZstdDecoder>(entry().size);
    if (patching) {
      // The mapped part file is rewritten from its first byte.
      patching->decoder =
          std::make_unique<PatchDecoder>(patching->old_file.bytes(), patching->out.writable());
      fresh = false;
    }
  }

  // Where the resource being fetched stands: the object's bytes taken on the compressed and
  // patch routes, the part file's length on the plain one. Ranges and progress count in it.
  uint64_t position() const { return decoder || patching ? received : written; }
  // On the patch or the compressed route: a failure there leaves the next route, not the run.
  bool on_object_route() const { return decoder || patching; }

  // Creates (or empties) the part file for a body from its first byte.
  Status create_part() {
    if (auto recorded = write_part_record(part, {entry().sha256, PartKind::plain}); !recorded) {
      return recorded;
    }
    auto created = platform::File::create_new(part, entry().exec);
    if (!created) return fail("cannot write " + display(part) + ": " + created.error());
    out = std::move(created.value());
    fresh = false;
    return {};
  }

  bool feed(const char* data, size_t size);
  bool deliver(const char* data, size_t size);
  bool take_body(const char* data, size_t size);
  bool begin_body();

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_connected(void* self, char*, char*, int, int);
};

class Engine {
 public:
  // The files of `files` from `sources` (base addresses, tried in order) into `game_dir`, or the
  // one file `single`.
  Engine(const ClientSettings& settings, TransferLoop& loop, const fs::path& game_dir,
         RunSources& sources, SpeedBudget& budget, std::span<const FileEntry> files,
         std::optional<Job> single, BuildNames taken, VerifiedCache& cache, SharedState& state,
         const StatusListener& listener, Reporting reporting = {},
         TransferControl* control = nullptr, const ReleaseIndex* index = nullptr)
      : settings_(settings),
        game_dir_(game_dir),
        loop_(loop),
        sources_(sources),
        budget_(budget),
        files_(files),
        single_(std::move(single)),
        taken_(std::move(taken)),
        cache_(cache),
        state_(state),
        listener_(listener),
        reporting_(std::move(reporting)),
        limit_(static_cast<size_t>(std::max(1L, settings.max_connections))) {
    control_ = control;
    index_ = index;
  }

  Status run();

  void credit(Transfer& t) {
    const uint64_t at = t.position();
    if (at <= t.high_water) return;
    const uint64_t gained = at - t.high_water;
    t.high_water = at;
    if (!reporting_.count_progress) return;
    state_.write([gained](LauncherState& s) { s.downloaded_bytes += gained; });
  }

  void saw_response(Transfer& t) {
    long version = 0;
    curl_easy_getinfo(t.handle->easy.get(), CURLINFO_HTTP_VERSION, &version);
    // Streams share one connection: more files may be in flight than connections.
    if (version == CURL_HTTP_VERSION_2_0) {
      limit_ = std::max(limit_, std::max<size_t>(1, settings_.max_streams));
    }
  }

  CURL* easy_of(Transfer& t) { return t.handle->easy.get(); }

  // The speed limit's budget: true when `bytes` more must wait. Bytes count as they cross the
  // network (compressed where they are), over every transfer of the run.
  bool throttled(size_t bytes) {
    const auto rate = control_ ? control_->max_rate() : std::nullopt;
    if (!rate) return false;
    return !budget_.take(*rate, bytes);
  }

 private:
  void say(std::string line, bool to_listener = true) {
    if (to_listener && listener_) listener_(line);
    state_.write([&](LauncherState& s) { s.status = std::move(line); });
  }
  void say(Message message, bool to_listener = true) {
    if (to_listener && listener_) listener_(english(message));
    state_.write([&](LauncherState& s) { set_status(s, std::move(message)); });
  }

  // The status of a download run: the file in flight, or how many are when several are (the
  // last one started may have finished long ago). A retry's line stays while it waits.
  void show_in_flight() {
    if (!reporting_.busy_line.empty() || live_.empty()) return;
    for (const auto& t : live_) {
      if (!t->attached) return;
    }
    say(live_.size() == 1
            ? msg("Downloading {path}\u2026").text("path", live_.front()->entry().path)
            : msg_plural("Downloading {count} file\u2026", "Downloading {count} files\u2026",
                         "count", live_.size()),
        /*to_listener=*/false);
  }

  void fail_run(std::string text) {
    if (!failure_) failure_ = std::move(text);
  }

  // What happened to a request of `t`, for the log.
  void note(const Transfer& t, const std::string& outcome) const {
    if (settings_.on_request_failure) settings_.on_request_failure(t.job->url + ": " + outcome);
  }
  // The request of `t` failed and takes the run with it.
  void fail_transfer(const Transfer& t, std::string text) {
    note(t, text);
    fail_run(std::move(text));
  }

  Job make_job(size_t index) const;
  bool start_next();
  // Every file is in: none in flight, held for a copy or still to start.
  bool all_in() const {
    return live_.empty() && held_.empty() && requeued_.empty() && next_ == files_.size();
  }
  void start(size_t index, uint64_t credited = 0);
  void open_part(Transfer& t);
  void send(Transfer& t);
  void detach(Transfer& t);
  void finished(Transfer& t, CURLcode result);
  void complete(Transfer& t);
  void finish_in_place(Transfer& t);
  // `line` is the retry's status line, with {seconds} for its pause.
  void retry(Transfer& t, std::string failure, Message line, long status);
  void drop(Transfer& t);
  void hold_while_paused();
  std::chrono::milliseconds release_throttled();
  size_t first_source() const;
  std::string url_for(const Job& job, size_t source) const;
  void use_source(Transfer& t, size_t source);
  std::optional<ObjectRef> object_for(const FileEntry& entry) const;
  std::optional<PatchRef> patch_for(const FileEntry& entry, const fs::path& target) const;
  bool start_patch(Transfer& t);
  void seed_from_cut_target(Transfer& t);
  bool wants_large_decoder(size_t index) const;
  void fall_back(Transfer& t, const std::string& reason);
  bool fail_over(Transfer& t, const std::string& failure);
  void installed(const Job& job, const fs::path& target);
  std::optional<fs::path> reuse_source(const Job& job);
  bool copy_local(const Job& job, const fs::path& source);
  std::unique_ptr<Handle> take_handle();

  const ClientSettings& settings_;
  const fs::path& game_dir_;
  // The run's: every request of the run goes through it.
  TransferLoop& loop_;
  // Where game files come from: the base, then the mirrors. A source that fails a request is set
  // aside for the rest of the run (the stages before the files' included); once every one has,
  // they all get another chance after the retry pause.
  RunSources& sources_;
  TransferControl* control_ = nullptr;
  // Smaller objects that can stand in for the files (none: plain files only).
  const ReleaseIndex* index_ = nullptr;
  // Compressed-route decoders of files larger than their window, in flight: each holds up to
  // the window, so their number is bounded.
  size_t large_decoders_ = 0;
  // Files stopped by a pause, with the bytes progress already counted for them: started again
  // first, in their order, once the player resumes.
  std::deque<std::pair<size_t, uint64_t>> requeued_;
  // The speed limit's budget, the run's.
  SpeedBudget& budget_;
  const std::span<const FileEntry> files_;
  const std::optional<Job> single_;
  const BuildNames taken_;
  VerifiedCache& cache_;
  SharedState& state_;
  const StatusListener& listener_;
  const Reporting reporting_;

  // One copy of the root set for every handle; it outlives them.
  const std::string roots_ = client_roots_pem(settings_);
  std::vector<std::unique_ptr<Transfer>> live_;
  std::vector<std::unique_ptr<Handle>> spare_;
  std::unordered_set<std::string> busy_parts_;
  size_t next_ = 0;
  size_t limit_;
  // Files whose digest a file in flight will provide: copied once it is in place.
  std::deque<size_t> held_;
  // Verified files of this game folder by digest_key: the path, as the cache's own key. Only a
  // hint: the cache record must still hold the digest.
  std::unordered_map<uint64_t, const std::string*> path_by_digest_;
  std::unordered_set<std::string> digests_in_flight_;
  // The folder the last file went into, known to exist.
  fs::path made_folder_;
  std::optional<std::string> failure_;
};

bool Transfer::feed(const char* data, size_t size) {
  if (written + pending_size + size > job->limit()) {
    remove_part = true;
    halt(Stop::source, "download failed (" + job->url + "): the server sent more than " +
                           (job->size_known ? "the expected " + std::to_string(entry().size)
                                            : "the limit of " + std::to_string(job->limit())) +
                           " bytes");
    return false;
  }
  for (size_t at = 0; at < size;) {
    // Past the in-place limit the hasher reads the bytes later, from a buffer of our own, which
    // goes on whole: a quarter of the hand-overs and writes of curl's 16 KiB pieces.
    if (hashed >= ChunkHasher::kInlineBytes) {
      if (pending == nullptr) pending = ring_slot();
      const size_t piece = std::min(size - at, kReadBufferSize - pending_size);
      std::memcpy(pending + pending_size, data + at, piece);
      pending_size += piece;
      at += piece;
      if (pending_size == kReadBufferSize && !flush_pending()) return false;
      continue;
    }
    const size_t piece = std::min(size - at, kReadBufferSize);
    const char* bytes = data + at;
    hasher->add(bytes, piece);
    hashed += piece;
    if (auto put = out.write_all(std::span<const char>(bytes, piece)); !put) {
      halt(Stop::permanent, "disk write failed: " + put.error());
      return false;
    }
    written += piece;
    at += piece;
  }
  engine->credit(*this);
  return true;
}

// The body's bytes after any HTTP encoding: the file itself, or the object that decodes to it.
bool Transfer::deliver(const char* data, size_t size) {
  if (patching) {
    const ObjectRef& object = job->patch->object;
    if (size > object.size - received) {
      halt(Stop::source, "download failed (" + job->url +
                             "): the server sent more than the expected " +
                             std::to_string(object.size) + " bytes");
      return false;
    }
    received += size;
    if (const Status decoded = patching->decoder->feed(data, size); !decoded) {
      halt(Stop::source, "download failed (" + job->url + "): " + decoded.error());
      return false;
    }
    engine->credit(*this);
    return true;
  }
  if (!decoder) return feed(data, size);
  const ObjectRef& object = *job->object;
  if (size > object.size - received) {
    halt(Stop::source, "download failed (" + job->url +
                           "): the server sent more than the expected " +
                           std::to_string(object.size) + " bytes");
    return false;
  }
  received += size;
  const Status decoded =
      decoder->feed(data, size, [this](const char* out, size_t count) { return feed(out, count); });
  if (stop != Stop::none) return false;
  if (!decoded) {
    halt(Stop::source, "download failed (" + job->url + "): " + decoded.error());
    return false;
  }
  // Progress counts the object's bytes as they come, also when they decode to nothing yet.
  engine->credit(*this);
  return true;
}

bool Transfer::take_body(const char* data, size_t size) {
  if (!gzip) return deliver(data, size);
  if (!inflated) inflated = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  for (;;) {
    if (gzip_ended) {
      if (size == 0) return true;
      inflateReset(&inflater);  // another gzip member follows
      gzip_ended = false;
    }
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    inflater.avail_in = static_cast<uInt>(size);
    inflater.next_out = reinterpret_cast<Bytef*>(inflated.get());
    inflater.avail_out = static_cast<uInt>(kReadBufferSize);
    const int result = inflate(&inflater, Z_NO_FLUSH);
    const size_t took = size - inflater.avail_in;
    const size_t made = kReadBufferSize - inflater.avail_out;
    data += took;
    size -= took;
    if (made > 0 && !deliver(inflated.get(), made)) return false;
    if (result == Z_STREAM_END) {
      gzip_ended = true;
    } else if (result == Z_BUF_ERROR || (result == Z_OK && took == 0 && made == 0)) {
      return true;  // wants more input
    } else if (result != Z_OK) {
      halt(Stop::source, std::string("download interrupted: Network Error: corrupt gzip body: ") +
                             (inflater.msg ? inflater.msg : "inflate failed"));
      return false;
    } else if (size == 0 && made < kReadBufferSize) {
      return true;
    }
  }
}

// The final response's headers are in: decide whether its body continues the part file.
bool Transfer::begin_body() {
  engine->saw_response(*this);
  const bool encoded = !block_encoding.empty() && !equal_ignoring_case(block_encoding, "identity");
  if (final_code == 206) {
    // Only a range that starts where the part file ends continues it; anything else is a
    // server that does not keep its word, and the file starts again without a range.
    const auto first = range_start(block_range);
    if (!first || *first != asked_from || encoded) {
      if (asked_from == 0) {
        halt(Stop::source, "download failed (" + job->url +
                               "): Bad Status: partial content that was not asked for");
      } else {
        halt(Stop::restart);
      }
      return false;
    }
  } else if (asked_from > 0) {
    // A 200 that still names a range holds only part of the file, whatever its status says:
    // ask again without a range. A plain 200 is the whole body: take it from its first byte.
    if (!block_range.empty()) {
      halt(Stop::restart);
      return false;
    }
    start_from_zero();
  }
  if (fresh) {
    if (auto created = create_part(); !created) {
      halt(Stop::permanent, created.error());
      return false;
    }
  }
  if (!encoded) return true;
  if (!equal_ignoring_case(block_encoding, "gzip") &&
      !equal_ignoring_case(block_encoding, "x-gzip")) {
    halt(Stop::source, "download failed (" + job->url +
                           "): Bad Header: unsupported content encoding \"" + block_encoding +
                           "\"");
    return false;
  }
  gzip = true;
  gzip_ended = false;
  // 16 + 15 window bits: a gzip wrapper, any window size.
  const int result = inflater_ready ? inflateReset(&inflater) : inflateInit2(&inflater, 16 + 15);
  if (result != Z_OK) {
    halt(Stop::permanent,
         "download failed (" + job->url + "): Network Error: cannot start decoding the gzip body");
    return false;
  }
  inflater_ready = true;
  return true;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t length = size * count;
  t.last_data = Clock::now();
  // Trailers after a chunked body come through here too; they change nothing.
  if (t.headers_final) return length;
  const std::string_view line(data, length);
  if (trim(line).empty()) {
    // The end of one response's headers: final unless curl is about to follow a redirect.
    long code = 0;
    curl_easy_getinfo(t.engine->easy_of(t), CURLINFO_RESPONSE_CODE, &code);
    const bool redirect = code >= 300 && code < 400 && t.block_has_location;
    if (code >= 200 && !redirect) {
      t.headers_final = true;
      t.final_code = code;
      // A failed status is judged before its body.
      if (code >= 400) {
        t.halt(Transfer::Stop::status);
        return 0;
      }
      if (!t.begin_body()) return 0;
    }
    t.block_has_location = false;
    t.block_encoding.clear();
    t.block_range.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equal_ignoring_case(name, "location") && !value.empty()) t.block_has_location = true;
    if (equal_ignoring_case(name, "content-encoding")) t.block_encoding = value;
    if (equal_ignoring_case(name, "content-range")) t.block_range = value;
  }
  return length;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t length = size * count;
  t.last_data = Clock::now();
  if (t.stop != Stop::none) return 0;
  // curl keeps the bytes and hands them over again once the transfer is let go on.
  if (t.engine->throttled(length)) {
    t.rate_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return t.take_body(data, length) ? length : 0;
}

int Transfer::on_connected(void* self, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(self);
  t.connected = true;
  t.last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// [SECTION] Engine: the loop

std::unique_ptr<Handle> Engine::take_handle() {
  if (!spare_.empty()) {
    auto handle = std::move(spare_.back());
    spare_.pop_back();
    return handle;
  }
  auto handle = std::make_unique<Handle>();
  handle->easy.reset(curl_easy_init());
  if (!handle->easy) return nullptr;
  CURL* easy = handle->easy.get();
  if (!apply_client_recipe(easy, settings_, handle->error, roots_).empty()) return nullptr;
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_limit);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, settings_.low_speed_time.count())));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  return handle;
}

Status Engine::run() {
  if (!loop_.ready()) return fail("Network Error: cannot set up the HTTP client");

  // Verified files of the folder that a moved or duplicated file can be copied from.
  for (const auto& [path, record] : cache_.files) {
    if (!record.sha256.empty()) path_by_digest_.emplace(digest_key(record.sha256), &path);
  }

  // A pause or a new speed limit ends the loop's wait at once.
  struct Waker {
    TransferControl* control;
    ~Waker() {
      if (control) control->set_waker({});
    }
  } waker{control_};
  if (control_) control_->set_waker([&loop = loop_] { loop.wake(); });

  for (;;) {
    if (!failure_ && control_ && control_->paused()) hold_while_paused();
    if (!failure_) {
      const auto now = Clock::now();
      for (auto& t : live_) {
        if (!t->attached && t->wake <= now) {
          // The retry line has been heard; the status names what is in flight again.
          if (!reporting_.busy_message.empty()) {
            say(reporting_.busy_message, /*to_listener=*/false);
          } else if (!reporting_.busy_line.empty()) {
            say(reporting_.busy_line, /*to_listener=*/false);
          }
          send(*t);
          show_in_flight();
        }
        if (failure_) break;
      }
    }
    while (!failure_ && start_next()) {
    }
    if (failure_ || all_in()) break;

    // Each transfer that ended hears it through its own handler (finished()).
    if (auto performed = loop_.perform(); !performed) {
      fail_run("download interrupted: Network Error: " + performed.error());
      break;
    }
    if (failure_) break;
    const auto throttle_wait = release_throttled();

    // A server that goes quiet for longer than the read time-out gets no more waiting.
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    std::vector<Transfer*> silent;
    for (auto& t : live_) {
      if (!t->attached) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(Clock::duration::zero(), t->wake - now)));
      } else if (t->rate_paused) {
        // Held back by us, not silent.
      } else if (t->last_data) {
        const auto quiet = now - *t->last_data;
        if (quiet >= settings_.read_timeout) {
          silent.push_back(t.get());
        } else {
          wait = std::min(
              wait, std::chrono::ceil<std::chrono::milliseconds>(settings_.read_timeout - quiet));
        }
      }
    }
    for (Transfer* t : silent) {
      if (failure_) break;
      t->halt(Transfer::Stop::silent);
      finished(*t, CURLE_OPERATION_TIMEDOUT);
      wait = std::chrono::milliseconds(0);
    }
    if (failure_) break;
    wait = std::min(wait, throttle_wait);
    // Nothing would end the wait below but its time-out.
    if (all_in()) break;
    // Finished transfers are gone from the list; their slots take the next files at once.
    if (live_.size() < limit_ && (next_ < files_.size() || !held_.empty())) {
      wait = std::chrono::milliseconds(0);
    }
    loop_.wait(wait);
  }

  // Whatever is still in flight stops here; its part file stays for the next run to continue,
  // and no target has been touched by it.
  while (!live_.empty()) drop(*live_.back());
  if (failure_) return fail(*failure_);
  return {};
}

// Starts the next file in list order, or one that was held for a copy; false when none can.
bool Engine::start_next() {
  if (live_.size() >= limit_) return false;
  if (!requeued_.empty()) {
    const auto [index, credited] = requeued_.front();
    requeued_.pop_front();
    start(index, credited);
    return true;
  }
  // A held file whose source is now in place is copied first.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const size_t index = *it;
    if (digests_in_flight_.contains(lowered(files_[index].sha256))) continue;
    held_.erase(it);
    start(index);
    return true;
  }
  if (next_ >= files_.size()) return false;
  // Each such decoder holds up to its window: the next one waits for one to finish.
  constexpr size_t kMaxLargeDecoders = 32;
  if (large_decoders_ >= kMaxLargeDecoders && wants_large_decoder(next_)) return false;
  const size_t index = next_++;
  if (digests_in_flight_.contains(lowered(files_[index].sha256))) {
    held_.push_back(index);
    return true;
  }
  start(index);
  return true;
}

Job Engine::make_job(size_t index) const {
  if (single_) return *single_;
  const FileEntry& entry = files_[index];
  Job job;
  job.entry = &entry;
  // Every path was checked before the run began.
  (void)split_relative_path(entry.path, job.components);
  job.target = game_dir_;
  for (const std::string_view component : job.components) {
    job.target /= utf8_to_path(component);
  }
  job.object = object_for(entry);
  if (index_) {
    const auto found = index_->files.find(lowered(entry.sha256));
    if (found != index_->files.end()) job.plain = found->second.plain;
  }
  job.url = url_for(job, first_source());
  return job;
}

// Stops every transfer in flight, keeping what reached its part file, and waits until the
// player resumes; the stopped files then start again first, with ranges.
void Engine::hold_while_paused() {
  while (!live_.empty()) {
    Transfer& t = *live_.back();
    detach(t);
    if (t.stop == Transfer::Stop::none && !t.flush_pending()) {
      fail_run(t.stop_text);
      return;
    }
    uint64_t credited = t.high_water;
    if (t.patching) {
      // The mapped part file holds bytes here and there: the patch starts again after the
      // pause (it is small), and its part file goes.
      t.patching.reset();
      remove_part(t.part);
    } else if (t.decoder && reporting_.count_progress) {
      // The part file holds the file's first bytes: after the pause the plain file continues
      // it, so the figures count in its bytes from here on.
      const uint64_t object = t.job->object->size;
      const uint64_t size = t.entry().size;
      const uint64_t counted = t.high_water;
      const uint64_t written = t.written;
      state_.write([&](LauncherState& s) {
        s.total_bytes = s.total_bytes - std::min(s.total_bytes, object) + size;
        s.downloaded_bytes = s.downloaded_bytes - std::min(s.downloaded_bytes, counted) + written;
      });
      credited = written;
    }
    requeued_.emplace_front(t.index, credited);
    drop(t);
  }
  say(msg("Paused"));
  state_.write([](LauncherState& s) { s.paused = true; });
  loop_.wait_while([&] { return control_->paused() && !control_->stopped(); });
  state_.write([](LauncherState& s) { s.paused = false; });
  if (control_->stopped()) fail_run(kDownloadStoppedText);
  // What came before the pause says nothing about the budget after it.
  budget_.restart();
}

// Lets the transfers that the speed limit held back go on once the budget allows; how long
// until it does otherwise.
std::chrono::milliseconds Engine::release_throttled() {
  const auto held = std::count_if(live_.begin(), live_.end(),
                                  [](const auto& t) { return t->attached && t->rate_paused; });
  if (held == 0) return std::chrono::milliseconds(1000);
  const auto rate = control_ ? control_->max_rate() : std::nullopt;
  if (rate) {
    if (const auto wait = budget_.wait(*rate); wait.count() > 0) return wait;
  }
  const auto now = Clock::now();
  for (auto& t : live_) {
    if (!t->attached || !t->rate_paused) continue;
    t->rate_paused = false;
    t->last_data = now;
    // curl may hand the held bytes over within this call, and the budget may stop it again.
    curl_easy_pause(t->handle->easy.get(), CURLPAUSE_CONT);
  }
  return std::chrono::milliseconds(0);
}

// The first source not set aside (there always is one: when the last is set aside, all return).
size_t Engine::first_source() const {
  return sources_.first();
}

std::string Engine::url_for(const Job& job, size_t source) const {
  if (sources_.empty()) return job.url;  // the single file: its own address
  if (job.patch) return sources_.base(source) + object_path(job.patch->object.sha256);
  if (job.object) return sources_.base(source) + object_path(job.object->sha256);
  if (job.plain) return sources_.base(source) + object_path(job.plain->sha256);
  return file_url(sources_.base(source), *job.entry);
}

void Engine::use_source(Transfer& t, size_t source) {
  t.source = source;
  t.own_job.url = url_for(t.own_job, source);
}

// The compressed object that stands in for `entry`, when the index offers one.
std::optional<ObjectRef> Engine::object_for(const FileEntry& entry) const {
  if (!index_ || single_) return std::nullopt;
  const auto found = index_->files.find(lowered(entry.sha256));
  if (found == index_->files.end()) return std::nullopt;
  return found->second.zstd;
}

// A patch from the file in place, when the index has one from exactly the content the verified
// cache says it holds (and it is still as verified).
std::optional<PatchRef> Engine::patch_for(const FileEntry& entry, const fs::path& target) const {
  if (!index_ || single_) return std::nullopt;
  return proven_patch(*index_, cache_, entry, target);
}

// Maps the old file and a part file as long as the new one for the patch route; false (and the
// next route) when either cannot be had.
bool Engine::start_patch(Transfer& t) {
  auto old_file = platform::MappedFile::open_read(t.job->target);
  if (!old_file) return false;
  // A run killed mid-patch leaves bytes here and there: the record keeps the next run from
  // continuing them as the file's first bytes.
  if (!write_part_record(t.part, {t.entry().sha256, PartKind::patch})) return false;
  auto out = platform::MappedFile::create_new(t.part, t.entry().size);
  if (!out) return false;
  t.patching = std::make_unique<Transfer::Patching>();
  t.patching->old_file = std::move(*old_file);
  t.patching->out = std::move(*out);
  return true;
}

// A file cut short since it was verified whole (the cache names this very content) still holds
// its first bytes: they become the part file, and a range fetches the rest, where that costs
// less than the compressed file. The digest at the end decides as for any continued file; a bet
// that fails (bytes damaged, not cut) costs the range once more, so only a file that kept at
// least half of itself is worth it.
void Engine::seed_from_cut_target(Transfer& t) {
  const FileEntry& entry = t.entry();
  const auto record = cache_.files.find(entry.path);
  if (record == cache_.files.end() || !digests_match(record->second.sha256, entry.sha256)) return;
  if (const auto part = platform::file_info(t.part); part && part->size > 0) return;
  const auto info = platform::file_info(t.job->target);
  if (!info || !info->regular || info->size < entry.size - entry.size / 2 ||
      info->size >= entry.size) {
    return;
  }
  if (t.own_job.object && t.own_job.object->size <= entry.size - info->size) return;
  auto in = platform::File::open_read(t.job->target);
  if (!in || !write_part_record(t.part, {entry.sha256, PartKind::plain})) return;
  auto out = platform::File::create_new(t.part, entry.exec);
  if (!out) {
    remove_part(t.part);
    return;
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  uint64_t copied = 0;
  for (;;) {
    const auto got = in->read(std::span<char>(buffer.get(), kReadBufferSize));
    if (!got || copied + *got > info->size ||
        (*got > 0 && !out->write_all(std::span<const char>(buffer.get(), *got)))) {
      *out = platform::File();
      remove_part(t.part);
      return;
    }
    if (*got == 0) break;
    copied += *got;
  }
  if (!out->close()) remove_part(t.part);
}

bool Engine::wants_large_decoder(size_t index) const {
  return files_[index].size > (uint64_t{1} << kObjectWindowLog) &&
         object_for(files_[index]).has_value();
}

// The compressed route failed for this file (a missing object, a lie, a broken stream): the
// plain file is fetched instead, from its first byte, with one status line to say so.
void Engine::fall_back(Transfer& t, const std::string& reason) {
  const FileEntry& entry = t.entry();
  uint64_t next_size = entry.size;
  if (t.patching) {
    // The patch failed: the compressed file where there is one, else the plain file.
    t.patching.reset();
    t.own_job.patch.reset();
    if (t.own_job.object) {
      t.decoder = std::make_unique<ZstdDecoder>(entry.size);
      if (entry.size > (uint64_t{1} << kObjectWindowLog)) ++large_decoders_;
      next_size = t.own_job.object->size;
    }
  } else {
    if (t.decoder && entry.size > (uint64_t{1} << kObjectWindowLog)) --large_decoders_;
    t.decoder.reset();
    t.own_job.object.reset();
  }
  t.received = 0;
  t.refused_by.clear();
  // The next route's object may well be on the sources that lacked this one.
  t.source = sources_.first();
  t.own_job.url = url_for(t.own_job, t.source);
  t.start_from_zero();
  // The object's bytes stay counted; the whole file is now to come as well.
  t.high_water = 0;
  t.high_water_at_request = 0;
  if (reporting_.count_progress) {
    const uint64_t size = next_size;
    state_.write([size](LauncherState& s) {
      s.total_bytes = size > ~uint64_t{0} - s.total_bytes ? ~uint64_t{0} : s.total_bytes + size;
    });
  }
  say(t.decoder ? msg("{path}: the patch cannot be used ({error}); downloading the compressed "
                      "file\u2026")
                      .text("path", entry.path)
                      .text("error", reason)
                : msg("{path}: the compressed copy cannot be used ({error}); downloading the "
                      "whole file\u2026")
                      .text("path", entry.path)
                      .text("error", reason));
  send(t);
}

// The request of `t` failed through its source's fault: the source is set aside for the rest of
// the run and the file goes on at once from the next one, with a range where its bytes so far
// are good. False when no other source is left: then all of them are tried again, the base
// first, once the retry schedule's pause is over (or the run fails with this failure's text).
bool Engine::fail_over(Transfer& t, const std::string& failure) {
  if (sources_.size() < 2) return false;
  sources_.set_aside(t.source);
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_.aside(i)) continue;
    note(t, failure + "; trying another server");
    use_source(t, i);
    say(msg("Trying another server\u2026"));
    send(t);
    return true;
  }
  sources_.forgive();
  use_source(t, 0);
  return false;
}

void Engine::start(size_t index, uint64_t credited) {
  Job made = make_job(index);
  const fs::path folder = made.target.parent_path();
  // Files come folder by folder: a folder just made needs no second look.
  if (!folder.empty() && folder != made_folder_) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      fail_run("cannot create " + display(folder) + ": " + platform::error_code_text(error));
      return;
    }
    made_folder_ = folder;
  }
  if (auto source = reuse_source(made); source && copy_local(made, *source)) {
    show_in_flight();
    return;
  }

  auto owned = std::make_unique<Transfer>();
  Transfer& t = *owned;
  t.engine = this;
  t.own_job = std::move(made);
  if (!single_) t.source = first_source();
  t.index = index;
  // Bytes of its part file that progress already counted before a pause.
  t.high_water = credited;
  t.part = part_path_avoiding(t.job->target, t.job->components, taken_, busy_parts_, &t.part_key);
  // Bytes of another version (a release published since), or a patch's or the chunk route's
  // assembly, are no first bytes of this file.
  if (!continues_as(read_part_record(t.part), t.entry().sha256)) remove_part(t.part);
  if (!single_) seed_from_cut_target(t);
  const bool part_left = [&] {
    const auto info = platform::file_info(t.part);
    return info && info->size > 0;
  }();
  // A part file of an earlier run holds the file's first bytes: the plain file continues it.
  if (!part_left && !single_) {
    t.own_job.patch = patch_for(t.entry(), t.job->target);
    if (t.own_job.patch && !start_patch(t)) t.own_job.patch.reset();
    t.own_job.url = url_for(t.own_job, t.source);
  }
  if (t.own_job.object && !t.patching) {
    if (part_left) {
      t.own_job.object.reset();
      t.own_job.url = url_for(t.own_job, t.source);
    } else {
      t.decoder = std::make_unique<ZstdDecoder>(t.entry().size);
      if (t.entry().size > (uint64_t{1} << kObjectWindowLog)) ++large_decoders_;
    }
  }
  const Job& job = *t.job;
  t.handle = take_handle();
  if (!t.handle) {
    fail_run("download failed (" + job.url + "): Network Error: cannot set up the HTTP client");
    return;
  }
  busy_parts_.insert(t.part_key);
  digests_in_flight_.insert(lowered(job.entry->sha256));
  live_.push_back(std::move(owned));

  if (reporting_.busy_line.empty()) {
    // The listener hears each file as it starts; the status names what is in flight.
    if (listener_) listener_("Downloading " + job.entry->path + "\u2026");
  }
  if (t.decoder || t.patching) {
    t.start_from_zero();
    send(t);
    show_in_flight();
    return;
  }
  open_part(t);
  if (job.size_known && t.written > 0 && t.written >= job.entry->size) {
    // The part file already holds the whole body (a run ended before moving it into place).
    t.asked_from = 0;
    complete(t);
    return;
  }
  send(t);
  show_in_flight();
}

// Continues a part file that an earlier run left, after reading its bytes into the digest;
// otherwise starts an empty one.
void Engine::open_part(Transfer& t) {
  const auto info = platform::file_info(t.part);
  if (info && info->regular && info->size > 0 && info->size <= t.job->limit()) {
    if (t.absorb_part()) {
      auto opened = platform::File::open_append(t.part);
      if (opened && t.written == info->size) {
        t.out = std::move(opened.value());
        t.continued = true;
        t.asked_from = t.written;
        // A part file as long as the file counts only once its digest has passed.
        if (!t.job->size_known || t.written < t.entry().size) credit(t);
        t.fresh = false;
        return;
      }
    }
  }
  t.start_from_zero();
}

void Engine::send(Transfer& t) {
  CURL* easy = t.handle->easy.get();
  t.connected = false;
  t.headers_final = false;
  t.block_has_location = false;
  t.block_encoding.clear();
  t.block_range.clear();
  t.final_code = 0;
  t.last_data.reset();
  t.gzip = false;
  t.gzip_ended = false;
  t.stop = Transfer::Stop::none;
  t.stop_text.clear();
  t.handle->error[0] = '\0';
  t.asked_from = t.position();
  if (t.asked_from > 0) t.continued = true;
  t.high_water_at_request = t.high_water;

  curl_easy_setopt(easy, CURLOPT_URL, t.job->url.c_str());
  choose_protocol(easy, t.job->url);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  // A plain range header: curl's own resume refuses a 200 answer, which we can still use.
  // Ranges count the bytes as stored, so a continued body is asked for without gzip.
  const std::string range = std::to_string(t.asked_from) + "-";
  curl_easy_setopt(easy, CURLOPT_RANGE, t.asked_from > 0 ? range.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, t.asked_from > 0 ? nullptr : "gzip");
  // Under a speed limit a slow transfer is the point; the read time-out still catches a dead one.
  const bool limited = control_ && control_->max_rate();
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, limited ? 0L : settings_.low_speed_limit);
  t.rate_paused = false;
  if (auto added = loop_.add(easy, [this, &t](CURLcode result) { finished(t, result); });
      !added) {
    fail_run("download failed (" + t.job->url + "): Network Error: " + added.error());
    return;
  }
  t.attached = true;
}

void Engine::detach(Transfer& t) {
  if (t.attached) {
    loop_.remove(t.handle->easy.get());
    t.attached = false;
  }
}

void Engine::finished(Transfer& t, CURLcode result) {
  detach(t);
  // What arrived is kept, whether the body is whole or continues on a retry: a server that fell
  // silent sent good bytes before it did (left in the buffer, they would be written again ahead
  // of the retry's bytes, which start where the part file ends).
  if (t.stop == Transfer::Stop::none || t.stop == Transfer::Stop::silent) {
    const Transfer::Stop why = t.stop;
    t.stop = Transfer::Stop::none;
    // A failed write stops the transfer for good instead.
    if (t.flush_pending()) t.stop = why;
  }
  CURL* easy = t.handle->easy.get();
  const std::string& url = t.job->url;
  switch (t.stop) {
    case Transfer::Stop::permanent:
      if (t.remove_part) {
        t.out = platform::File();
        remove_part(t.part);
      }
      fail_transfer(t, t.stop_text);
      return;
    case Transfer::Stop::source:
      if (t.on_object_route()) {
        fall_back(t, t.stop_text);
        return;
      }
      // What came so far cannot be trusted: another source starts the file afresh.
      t.start_from_zero();
      if (fail_over(t, t.stop_text)) return;
      if (t.remove_part) {
        remove_part(t.part);
      }
      fail_transfer(t, t.stop_text);
      return;
    case Transfer::Stop::restart:
      t.start_from_zero();
      send(t);
      return;
    case Transfer::Stop::status: {
      long redirects = 0;
      char* effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      // Nothing past the part file's end: it may hold the whole file already (a size in the
      // manifest that is off), so its digest decides; one that fails it (longer than the file,
      // or other bytes) is fetched whole once.
      if (t.final_code == 416 && t.asked_from > 0 && !t.on_object_route()) {
        complete(t);
        return;
      }
      if (t.final_code == 416 && t.asked_from > 0) {
        t.start_from_zero();
        send(t);
        return;
      }
      std::string text = std::string(effective ? effective : url.c_str()) + ": status code " +
                         std::to_string(t.final_code);
      if (redirects > 0) text += " (redirected from " + url + ")";
      text = "download failed (" + url + "): " + text;
      // An object this source does not have (or will not give): another source may (a mirror
      // not yet up to date); once none has, the next route.
      if (t.on_object_route() && t.final_code < 500) {
        t.refused_by.push_back(t.source);
        for (const size_t source : sources_.order()) {
          if (std::find(t.refused_by.begin(), t.refused_by.end(), source) !=
              t.refused_by.end()) {
            continue;
          }
          note(t, text + "; trying another server");
          use_source(t, source);
          say(msg("Trying another server\u2026"));
          send(t);
          return;
        }
        fall_back(t, "status code " + std::to_string(t.final_code));
        return;
      }
      if (fail_over(t, text)) return;
      // The file's own object is on no source (a site pruned by hand): its plain path is asked
      // instead, continuing what came so far; the digest still decides.
      if (t.own_job.plain && t.final_code < 500 && !retryable_status(t.final_code)) {
        note(t, text + "; asking for the plain file");
        t.own_job.plain.reset();
        t.own_job.url = url_for(t.own_job, t.source);
        send(t);
        return;
      }
      if (retryable_status(t.final_code)) {
        retry(t, std::move(text),
              msg("The update server is busy (status {status}); retrying in {seconds} s\u2026")
                  .text("status", std::to_string(t.final_code)),
              t.final_code);
      } else {
        fail_transfer(t, std::move(text));
      }
      return;
    }
    case Transfer::Stop::silent: {
      const std::string prefix =
          t.headers_final ? "download interrupted: " : "download failed (" + url + "): ";
      std::string text = prefix + kReadTimeoutText;
      if (fail_over(t, text)) return;
      retry(t, std::move(text),
            msg("The update server stopped answering; retrying in {seconds} s\u2026"), 0);
      return;
    }
    case Transfer::Stop::none:
      break;
  }

  if (result != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string cause = transport_error(result, t.handle->error, os_errno);
    // Too slow once connected: the low-speed limit, not the connect time-out.
    const bool slow = result == CURLE_OPERATION_TIMEDOUT && t.connected;
    if (slow) {
      cause = std::string("Network Error: ") +
              (t.handle->error[0] ? t.handle->error : "the transfer was too slow");
    }
    std::string text =
        (t.headers_final ? "download interrupted: " : "download failed (" + url + "): ") + cause;
    // Whatever the server or the way to it did wrong (a refused or dropped connection, a
    // certificate, a redirect elsewhere), another source may not do.
    const bool ours = result == CURLE_WRITE_ERROR || result == CURLE_OUT_OF_MEMORY ||
                      result == CURLE_ABORTED_BY_CALLBACK;
    if (!ours && fail_over(t, text)) return;
    if (!transient(result) && t.on_object_route() && !ours) {
      fall_back(t, cause);
      return;
    }
    if (!transient(result)) {
      fail_transfer(t, std::move(text));
      return;
    }
    Message line = slow ? msg("The connection is too slow; retrying in {seconds} s\u2026")
                   : (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT ||
                      result == CURLE_COULDNT_RESOLVE_HOST)
                       ? msg("Cannot connect to the update server; retrying in {seconds} s\u2026")
                       : msg("Connection lost; retrying in {seconds} s\u2026");
    retry(t, std::move(text), std::move(line), 0);
    return;
  }
  if (t.gzip && !t.gzip_ended && t.inflater.total_in > 0) {
    // The bytes so far came through the decoder whole; a range continues them as stored.
    std::string text = "download interrupted: Network Error: the gzip body ended early";
    if (fail_over(t, text)) return;
    retry(t, std::move(text), msg("Connection lost; retrying in {seconds} s\u2026"), 0);
    return;
  }
  complete(t);
}

// The body is all there: check the digest and move the file into place.
void Engine::complete(Transfer& t) {
  const Job& job = *t.job;
  if (t.patching) {
    Transfer::Patching& patch = *t.patching;
    if (!patch.decoder->finished() || t.received != job.patch->object.size ||
        patch.decoder->produced() != job.entry->size) {
      fall_back(t, "the patch ended early");
      return;
    }
    (void)patch.old_file.close();
    if (auto closed = patch.out.close(); !closed) {
      fail_run("disk write failed: " + closed.error());
      return;
    }
    t.patching.reset();
    // The result is read once more for its digest: a patch for another old file, or one that
    // lies, makes other bytes.
    if (!digests_match(sha256_file(t.part), job.entry->sha256)) {
      t.patching = std::make_unique<Transfer::Patching>();
      fall_back(t, "it does not give the file");
      return;
    }
    finish_in_place(t);
    return;
  }
  // A file system may report a failed write only here; the data would be missing on disk.
  if (auto closed = t.out.close(); !closed) {
    fail_run("disk write failed: " + closed.error());
    return;
  }
  const std::string digest = t.hasher->finish_hex();
  if (t.decoder && (!t.decoder->finished() || t.received != job.object->size)) {
    fall_back(t, "the object ended early");
    return;
  }
  if (t.decoder && !digests_match(digest, job.entry->sha256)) {
    fall_back(t, "it does not give the file");
    return;
  }
  if (!digests_match(digest, job.entry->sha256)) {
    if (!t.refetched && (sources_.size() > 1 || t.continued)) {
      note(t, "checksum mismatch; fetching the whole file again");
    }
    // Another source may hold the right bytes: the file is fetched whole from it, once.
    if (!t.refetched && sources_.size() > 1) {
      t.refetched = true;
      t.start_from_zero();
      size_t next = t.source;
      for (size_t step = 1; step < sources_.size(); ++step) {
        const size_t candidate = (t.source + step) % sources_.size();
        if (!sources_.aside(candidate)) {
          next = candidate;
          break;
        }
      }
      if (next != t.source) {
        use_source(t, next);
        say(msg("Trying another server\u2026"));
      }
      send(t);
      return;
    }
    // A continued file may have begun with bytes of another version: fetch it whole once.
    if (t.continued && !t.refetched) {
      t.refetched = true;
      t.start_from_zero();
      send(t);
      return;
    }
    remove_part(t.part);
    // Fresh bytes from the server that are not the file its manifest names: the server's copy
    // changed (a release published meanwhile), not the player's disk.
    fail_transfer(t, server_copy_differs_text(display(job.target)));
    return;
  }
  finish_in_place(t);
}

// The part file holds the checked file: it takes the target's place.
void Engine::finish_in_place(Transfer& t) {
  const Job& job = *t.job;
  if (job.entry->exec) {
    if (auto granted = platform::grant_execute(t.part); !granted) {
      fail_run("cannot write " + display(t.part) + ": " + granted.error());
      return;
    }
  }
  // Held (the game runs): whole and checked, the part file is the file's first bytes.
  if (control_ && !control_->may_place()) {
    (void)write_part_record(t.part, {job.entry->sha256, PartKind::plain});
    credit(t);
    drop(t);
    return;
  }
  if (auto replaced = replace_target(t.part, job.target); !replaced) {
    fail_run(replaced.error());
    return;
  }
  credit(t);
  installed(job, job.target);
  drop(t);
}

void Engine::retry(Transfer& t, std::string failure, Message line, long status) {
  // Progress since the last request buys a fresh set of retries.
  if (t.high_water >= t.high_water_at_request + kRetryProgress) t.retries = 0;
  const auto& pauses = settings_.retry_pauses;
  if (t.retries >= static_cast<int>(pauses.size())) {
    // Only the plain file's failure ends the run.
    if (t.on_object_route()) {
      t.retries = 0;
      fall_back(t, failure);
      return;
    }
    fail_transfer(t, std::move(failure));
    return;
  }
  auto pause = pauses[static_cast<size_t>(t.retries)];
  ++t.retries;
  if (status == 429 || status == 503) {
    curl_off_t after = 0;
    if (curl_easy_getinfo(t.handle->easy.get(), CURLINFO_RETRY_AFTER, &after) == CURLE_OK &&
        after > 0 && after <= settings_.max_retry_after.count()) {
      pause = std::chrono::seconds(after);
    }
  }
  t.wake = Clock::now() + pause;
  note(t, failure + "; retrying in " + seconds_text(pause));
  say(std::move(line).text("seconds", std::to_string(pause_seconds(pause))));
}

// Forgets a transfer: finished, or cancelled with its part file left for the next run.
void Engine::drop(Transfer& t) {
  detach(t);
  if (t.decoder && t.entry().size > (uint64_t{1} << kObjectWindowLog)) --large_decoders_;
  t.out = platform::File();
  busy_parts_.erase(t.part_key);
  digests_in_flight_.erase(lowered(t.job->entry->sha256));
  // A handle that the speed limit held back still holds the bytes curl kept for it, and would
  // hand them to the next file it carries: it goes, and the next file gets a fresh one.
  if (!t.rate_paused) spare_.push_back(std::move(t.handle));
  std::erase_if(live_, [&](const auto& owned) { return owned.get() == &t; });
  if (!failure_) show_in_flight();
}

// Records a checked file in the cache and as a source for copies.
void Engine::installed(const Job& job, const fs::path& target) {
  const FileEntry& entry = *job.entry;
  const auto info = platform::file_info(target);
  const auto [record, inserted] = cache_.files.insert_or_assign(
      entry.path, VerifiedEntry{entry.size, info ? info->modified : 0, entry.sha256});
  path_by_digest_[digest_key(entry.sha256)] = &record->first;
}

// [SECTION] Local copies

// A verified file of this folder with the digest the job needs, still as it was verified.
std::optional<fs::path> Engine::reuse_source(const Job& job) {
  const auto found = path_by_digest_.find(digest_key(job.entry->sha256));
  if (found == path_by_digest_.end()) return std::nullopt;
  const std::string& path = *found->second;
  if (path == job.entry->path) return std::nullopt;
  const auto record = cache_.files.find(path);
  if (record == cache_.files.end() || !digests_match(record->second.sha256, job.entry->sha256)) {
    return std::nullopt;
  }
  std::vector<std::string_view> components;
  if (!split_relative_path(path, components)) return std::nullopt;
  fs::path source = game_dir_;
  for (const std::string_view component : components) source /= utf8_to_path(component);
  if (source == job.target) return std::nullopt;
  const auto info = platform::file_info(source);
  if (!info || !info->regular || info->size != record->second.size ||
      info->modified != record->second.modified) {
    return std::nullopt;
  }
  return source;
}

// Copies `source` into place through a part file and the same digest check as a download.
// False when anything goes wrong: the file is then downloaded instead.
bool Engine::copy_local(const Job& job, const fs::path& source) {
  std::string key;
  const fs::path part = part_path_avoiding(job.target, job.components, taken_, busy_parts_, &key);
  say(msg("Copying {path}\u2026").text("path", job.entry->path));
  auto in = platform::File::open_read(source);
  if (!in) return false;
  if (!write_part_record(part, {job.entry->sha256, PartKind::plain})) return false;
  auto out = platform::File::create_new(part, job.entry->exec);
  if (!out) {
    remove_part(part);
    return false;
  }
  const auto give_up = [&] {
    *out = platform::File();
    remove_part(part);
    return false;
  };
  auto buffers = std::make_unique_for_overwrite<char[]>(ChunkHasher::kBuffers * kReadBufferSize);
  ChunkHasher hasher;
  uint64_t copied = 0;
  for (size_t which = 0;; which = (which + 1) % ChunkHasher::kBuffers) {
    char* buffer = buffers.get() + which * kReadBufferSize;
    const auto got = in->read(std::span<char>(buffer, kReadBufferSize));
    if (!got || copied + *got > job.limit()) return give_up();
    if (*got == 0) break;
    hasher.add(buffer, *got);
    if (!out->write_all(std::span<const char>(buffer, *got))) return give_up();
    copied += *got;
  }
  if (!out->close() || !digests_match(hasher.finish_hex(), job.entry->sha256)) return give_up();
  // Held (the game runs): the next run finds the copy whole in its part file.
  if (control_ && !control_->may_place()) return true;
  if (!replace_target(part, job.target)) return give_up();
  if (reporting_.count_progress) {
    state_.write([copied](LauncherState& s) { s.downloaded_bytes += copied; });
  }
  installed(job, job.target);
  return true;
}

}  // namespace

// [SECTION] The run's stages

Result<ReleaseIndex> fetch_release_index(UpdateClient& client, RunSources& sources,
                                         const ObjectRef& ref, size_t files) {
  auto body = fetch_object(client, sources, ref, index_body_limit(files),
                           "the list of compressed files");
  if (!body) return body.failure();
  return parse_release_index(*body);
}

Status fetch_files(UpdateClient& client, RunSources& sources, SpeedBudget& budget,
                   const fs::path& game_dir, std::span<const FileEntry> files, BuildNames taken,
                   VerifiedCache& cache, SharedState& state, const StatusListener& listener,
                   TransferControl* control, const ReleaseIndex* index) {
  Engine engine(client.settings(), transfer_loop(client), game_dir, sources, budget, files,
                std::nullopt, std::move(taken), cache, state, listener, {}, control, index);
  return engine.run();
}

Status download_file(UpdateClient& client, const std::string& url, const fs::path& target,
                     std::string_view expected_sha256, uint64_t max_bytes, SharedState& state,
                     bool count_progress, bool executable) {
  const std::string name = path_to_utf8(target.filename());
  // The size is unknown: `size` holds the ceiling, and the digest alone decides.
  const FileEntry entry{name, max_bytes, std::string(expected_sha256), executable};
  Job job;
  job.entry = &entry;
  job.components = {std::string_view(entry.path)};
  job.target = target;
  job.url = url;
  job.size_known = false;

  Reporting reporting;
  reporting.count_progress = count_progress;
  {
    const LauncherState before = state.snapshot();
    reporting.busy_line = before.status;
    reporting.busy_message =
        english(before.status_message) == before.status ? before.status_message : Message{};
  }
  // A status line must not be empty, or the retry would not know what to show again.
  if (reporting.busy_line.empty()) {
    reporting.busy_line = "Downloading " + name + "\u2026";
    reporting.busy_message = msg("Downloading {path}\u2026").text("path", name);
  }
  VerifiedCache no_records;
  const StatusListener no_listener;
  const fs::path folder = target.parent_path();
  RunSources no_sources;
  SpeedBudget budget;
  Engine engine(client.settings(), transfer_loop(client), folder, no_sources, budget,
                std::span<const FileEntry>(&entry, 1), std::move(job), BuildNames({}), no_records,
                state, no_listener, std::move(reporting));
  return engine.run();
}

}  // namespace vantir

// The chunk route: plan from the chunk list and the old file, copy what is held, fetch the rest
// on the run's transfer loop (chunks are small and many: one request each, every one decoded
// straight into its place in a mapped part file).
#include "fetch/chunk_route.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/unicode.h"
#include "model/language.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "release/chunks.h"
#include "fetch/curl_recipe.h"
#include "fetch/transfer_loop.h"
#include "fetch/transfers.h"
#include "fetch/part_files.h"
#include "release/release_index.h"
#include "release/relative_path.h"
#include "fetch/zstd_codec.h"

namespace vantir {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Chunk requests in flight at once: enough to fill a long, fast link with 64 KiB chunks, few
// enough that their decoders (each up to its chunk's size plus a block) stay a few megabytes.
constexpr size_t kChunksInFlight = 32;

std::string sha256_of(std::span<const char> bytes) {
  platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish_hex();
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > ~uint64_t{0} - a ? ~uint64_t{0} : a + b;
}

// Whether `size` bytes at `offset` lie inside `bytes`. Every copy into or out of a mapping asks
// first: the places come from a list the server wrote.
bool inside(std::span<const char> bytes, uint64_t offset, uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

// Copies `size` bytes between two places when both lie inside their mappings.
bool copy_within(std::span<char> to, uint64_t to_offset, std::span<const char> from,
                 uint64_t from_offset, uint64_t size) {
  if (!inside(to, to_offset, size) || !inside(from, from_offset, size)) return false;
  std::memmove(to.data() + to_offset, from.data() + from_offset, size);
  return true;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A handle with the client's recipe for many small objects over few connections (each request
// waits for a connection that may carry several streams: choose_protocol).
Result<EasyHandle> new_easy(const ClientSettings& settings, const std::string& roots,
                            char* error, curl_write_callback on_body, void* data) {
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("Network Error: cannot set up the HTTP client");
  if (const std::string refused = apply_client_recipe(easy.get(), settings, error, roots);
      !refused.empty()) {
    return fail("Network Error: " + refused);
  }
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, settings.low_speed_time.count())));
  // The objects are compressed already, but a server may gzip them all the same: curl undoes
  // it, so the bytes handed over are the object's.
  curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy.get(), CURLOPT_HTTP_CONTENT_DECODING, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, data);
  return easy;
}

// Failures that say the source is out of reach or silent, rather than that one answer was bad.
bool out_of_reach(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_OPERATION_TIMEDOUT || code == CURLE_SSL_CONNECT_ERROR;
}

// The first byte of a "bytes {first}-{last}/{length}" Content-Range.
std::optional<uint64_t> range_start(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  uint64_t first = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (error != std::errc() || end == value.data() || end == value.data() + value.size() ||
      *end != '-') {
    return std::nullopt;
  }
  return first;
}

// Shows "Paused" until the player resumes, then the status there was.
void wait_while_paused(const ChunkRouteRun& run) {
  const LauncherState before = run.state.snapshot();
  run.state.write([](LauncherState& s) {
    set_status(s, msg("Paused"));
    s.paused = true;
  });
  transfer_loop(run.client).wait_while(
      [&] { return run.control->paused() && !run.control->stopped(); });
  run.state.write([&](LauncherState& s) {
    s.status = before.status;
    s.status_message = before.status_message;
    s.paused = false;
  });
}

// One distinct chunk to fetch: decoded into the place of its first chunk, copied to the others
// with the same bytes.
struct Piece {
  std::vector<const ChunkRef*> places;
  // Sources that gave other bytes or refused it: another one is asked.
  std::vector<size_t> refused_by;
  int retries = 0;  // requests that failed without moving it on, since the last that did
  size_t file = 0;  // the file it belongs to, of those fetched together
};

// One file of those whose chunks are fetched together: where its chunks go, what crossed the
// network for it, and why its route failed, if it did (the other files go on).
struct FileTally {
  std::span<char> out;
  uint64_t received = 0;
  uint64_t wasted = 0;  // the part of them that has to come again
  std::optional<std::string> failure;
  size_t pieces_left = 0;  // its pieces still to land
  // Its whole digest, taken on another thread once its last piece has landed: the other files'
  // chunks go on meanwhile instead of every file's check waiting for the last chunk of all.
  std::future<std::string> digest;
};

// Starts the whole-file digest of a file whose every byte is in place.
void check_when_whole(FileTally& tally) {
  if (tally.failure || tally.digest.valid()) return;
  const std::span<const char> bytes = tally.out;
  try {
    tally.digest = std::async(std::launch::async, [bytes] { return sha256_of(bytes); });
  } catch (const std::system_error&) {
    // No thread to be had: the check runs at the end, as it used to.
  }
}

class Fetcher;

// One chunk's request, with what its decoder has taken so far: a request that stops (a dropped
// connection, a pause) goes on with a range from there.
struct Request {
  Fetcher* fetcher = nullptr;
  EasyHandle easy;
  char error[CURL_ERROR_SIZE] = {};
  Piece* piece = nullptr;
  size_t source = 0;
  std::unique_ptr<ZstdDecoder> decoder;
  std::optional<platform::Sha256> sha;
  uint64_t received = 0;
  uint64_t written = 0;
  uint64_t asked_from = 0;  // the range this response was asked from
  uint64_t at_request = 0;  // `received` when it was sent
  bool body_started = false;
  std::string content_range;
  std::string refused;  // why the body was refused mid-way
  Clock::time_point wake{};  // when a waiting retry goes out

  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
};

class Fetcher {
 public:
  Fetcher(const ChunkRouteRun& run, std::vector<FileTally>& files)
      : run_(run), files_(files), loop_(transfer_loop(run.client)) {}
  // Requests still in flight leave the loop the run shares: their connections close rather
  // than carry a half-read body into the next file's requests.
  ~Fetcher() {
    for (const auto& r : live_) loop_.remove(r->easy.get());
  }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Fetches every piece, of every file at once; a file whose chunk no source gives fails
  // alone, its failure naming the chunk. The error ends them all (a stop, the HTTP client).
  // `more`, when given, adds the pieces of files still to be planned to the queue (false when
  // there are none left): asked whenever fewer are waiting than go in flight, so the planning
  // of the next files (reading their old versions) overlaps the transfers.
  Status fetch(std::deque<Piece*> queue,
               const std::function<bool(std::deque<Piece*>&)>& more = {});

  bool take(Request& r, const char* data, size_t size);

 private:
  Status send(Request& r);
  void start_from_zero(Request& r);
  bool finished_well(Request& r, CURLcode result, std::string& why, bool& source_fault);
  void credit(size_t file, uint64_t bytes, bool wasted);
  void fail_file(size_t file, std::string why);
  std::optional<std::chrono::milliseconds> throttle(uint64_t next_bytes);
  void hold_while_paused();
  std::optional<size_t> next_source(const Piece& piece) const;
  std::string url_of(const Request& r) const {
    return run_.sources.base(r.source) + object_path(r.piece->places.front()->object.sha256);
  }

  const ChunkRouteRun& run_;
  std::vector<FileTally>& files_;
  TransferLoop& loop_;
  // How a request's end is taken, set while fetch() runs.
  std::function<void(Request* done, CURLcode result)> ended_;
  std::string roots_;
  std::vector<std::unique_ptr<Request>> spare_;
  std::vector<std::unique_ptr<Request>> live_;
  // Requests that stopped part-way (a pause, a drop): they go out again first, with ranges.
  std::deque<std::unique_ptr<Request>> held_;
  SpeedBudget own_budget_;
};

size_t Request::on_body(char* data, size_t size, size_t count, void* self) {
  auto& r = *static_cast<Request*>(self);
  const size_t length = size * count;
  return r.fetcher->take(r, data, length) ? length : 0;
}

size_t Request::on_header(char* data, size_t size, size_t count, void* self) {
  auto& r = *static_cast<Request*>(self);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) r.content_range.clear();  // a new response's headers
  constexpr std::string_view kName = "content-range:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      const char c = line[i];
      match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kName[i];
    }
    if (match) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
        value.remove_suffix(1);
      }
      r.content_range = value;
    }
  }
  return length;
}

// The decoder, the digest and the place start again from the object's first byte; what came
// before has to come again.
void Fetcher::start_from_zero(Request& r) {
  const ChunkRef& chunk = *r.piece->places.front();
  if (r.received > 0) credit(r.piece->file, r.received, true);
  r.decoder = std::make_unique<ZstdDecoder>(chunk.size);
  r.sha.emplace();
  r.received = 0;
  r.written = 0;
}

bool Fetcher::take(Request& r, const char* data, size_t size) {
  if (!r.body_started) {
    r.body_started = true;
    long code = 0;
    curl_easy_getinfo(r.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code == 206 && r.asked_from > 0) {
      // Only a range that starts where the decoder stopped continues it.
      const auto first = range_start(r.content_range);
      if (!first || *first != r.asked_from) {
        r.refused = "partial content that was not asked for";
        return false;
      }
    } else if (code == 200) {
      // The whole object, range or not.
      if (r.asked_from > 0) start_from_zero(r);
    } else {
      r.refused = "status code " + std::to_string(code);
      return false;
    }
  }
  const ChunkRef& chunk = *r.piece->places.front();
  const std::span<char> out = files_[r.piece->file].out;
  if (size > chunk.object.size - r.received) {
    r.refused = "its object is larger than named";
    return false;
  }
  r.received += size;
  credit(r.piece->file, size, false);
  r.sha->update(data, size);
  const Status decoded = r.decoder->feed(data, size, [&](const char* bytes, size_t n) {
    if (n > chunk.size - r.written ||
        !copy_within(out, chunk.offset + r.written, {bytes, n}, 0, n)) {
      return false;
    }
    r.written += n;
    return true;
  });
  if (!decoded) {
    r.refused = decoded.error();
    return false;
  }
  return true;
}

void Fetcher::credit(size_t file, uint64_t bytes, bool wasted) {
  if (wasted) files_[file].wasted += bytes;
  else files_[file].received += bytes;
  run_.state.write([&](LauncherState& s) {
    if (wasted) {
      // These bytes have to come again: the total grows by them.
      s.total_bytes = saturating_add(s.total_bytes, bytes);
    } else {
      s.downloaded_bytes = saturating_add(s.downloaded_bytes, bytes);
    }
  });
}

Status Fetcher::send(Request& r) {
  r.refused.clear();
  r.error[0] = '\0';
  r.body_started = false;
  r.content_range.clear();
  r.asked_from = r.received;
  r.at_request = r.received;
  const std::string url = url_of(r);
  curl_easy_setopt(r.easy.get(), CURLOPT_URL, url.c_str());
  choose_protocol(r.easy.get(), url);
  // Ranges count the object's bytes as stored: a continued body is asked for without gzip.
  const std::string range = std::to_string(r.asked_from) + "-";
  curl_easy_setopt(r.easy.get(), CURLOPT_RANGE, r.asked_from > 0 ? range.c_str() : nullptr);
  curl_easy_setopt(r.easy.get(), CURLOPT_ACCEPT_ENCODING, r.asked_from > 0 ? nullptr : "gzip");
  Request* request = &r;
  if (auto added = loop_.add(r.easy.get(), [this, request](CURLcode result) {
        if (ended_) ended_(request, result);
      });
      !added) {
    return fail("Network Error: " + added.error());
  }
  return {};
}

bool Fetcher::finished_well(Request& r, CURLcode result, std::string& why, bool& source_fault) {
  const ChunkRef& chunk = *r.piece->places.front();
  const std::span<char> out = files_[r.piece->file].out;
  long code = 0;
  curl_easy_getinfo(r.easy.get(), CURLINFO_RESPONSE_CODE, &code);
  source_fault = false;
  if (!r.refused.empty()) {
    why = r.refused;
  } else if (result != CURLE_OK) {
    why = transport_error(result, r.error, 0);
    source_fault = true;
  } else if (code != 200 && code != 206) {
    why = "status code " + std::to_string(code);
    source_fault = code >= 500;
  } else if (r.received != chunk.object.size || !digests_match(r.sha->finish_hex(),
                                                                chunk.object.sha256)) {
    why = "its object is not the one named";
  } else if (!r.decoder->finished() || r.written != chunk.size) {
    why = "its object does not hold the chunk";
  } else if (!inside(out, chunk.offset, chunk.size) ||
             !digests_match(sha256_of(out.subspan(chunk.offset, chunk.size)), chunk.sha256)) {
    why = "its object does not hold the chunk";
  } else {
    return true;
  }
  return false;
}

std::optional<std::chrono::milliseconds> Fetcher::throttle(uint64_t next_bytes) {
  const auto rate = run_.control ? run_.control->max_rate() : std::nullopt;
  if (!rate) return std::nullopt;
  SpeedBudget& budget = run_.budget ? *run_.budget : own_budget_;
  if (budget.take(*rate, next_bytes)) return std::nullopt;
  return std::max(std::chrono::milliseconds(10), budget.wait(*rate));
}

// The file's route cannot work: its requests stop (their connections close with them) and its
// pieces still to go are dropped; the other files go on.
void Fetcher::fail_file(size_t file, std::string why) {
  if (files_[file].failure) return;
  files_[file].failure = std::move(why);
  for (auto it = live_.begin(); it != live_.end();) {
    if ((*it)->piece->file != file) {
      ++it;
      continue;
    }
    loop_.remove((*it)->easy.get());
    spare_.push_back(std::move(*it));
    it = live_.erase(it);
  }
  for (auto it = held_.begin(); it != held_.end();) {
    if ((*it)->piece->file != file) {
      ++it;
      continue;
    }
    spare_.push_back(std::move(*it));
    it = held_.erase(it);
  }
}

// Stops every request at once, keeping what each has decoded: they go on with ranges, first,
// once the player resumes.
void Fetcher::hold_while_paused() {
  while (!live_.empty()) {
    auto r = std::move(live_.back());
    live_.pop_back();
    loop_.remove(r->easy.get());
    r->wake = Clock::time_point{};
    held_.push_front(std::move(r));
  }
  wait_while_paused(run_);
  (run_.budget ? *run_.budget : own_budget_).restart();
}

// The source a piece is asked from next: the first in the run's order that has not refused it.
std::optional<size_t> Fetcher::next_source(const Piece& piece) const {
  for (const size_t source : run_.sources.order()) {
    if (std::find(piece.refused_by.begin(), piece.refused_by.end(), source) ==
        piece.refused_by.end()) {
      return source;
    }
  }
  return std::nullopt;
}

Status Fetcher::fetch(std::deque<Piece*> queue,
                      const std::function<bool(std::deque<Piece*>&)>& more) {
  if (!loop_.ready()) return fail("Network Error: cannot set up the HTTP client");
  if (run_.sources.empty()) return fail("no source");
  const ClientSettings& settings = run_.client.settings();
  roots_ = client_roots_pem(settings);

  struct Waker {
    TransferControl* control;
    ~Waker() {
      if (control) control->set_waker({});
    }
  } waker{run_.control};
  if (run_.control) {
    run_.control->set_waker([&loop = loop_] { loop.wake(); });
  }

  // Pieces of a file whose route failed are not asked for.
  const auto drop_failed = [&] {
    while (!queue.empty() && files_[queue.front()->file].failure) queue.pop_front();
  };
  bool planned_all = !more;
  const auto top_up = [&](size_t enough) {
    while (!planned_all && queue.size() < enough) {
      if (!more(queue)) planned_all = true;
    }
    drop_failed();
  };
  const size_t in_flight = std::clamp<size_t>(
      std::max<size_t>(static_cast<size_t>(std::max(1L, settings.max_connections)),
                       std::min(settings.max_streams, kChunksInFlight)),
      1, kChunksInFlight);
  // A request that stopped part-way goes out again first: from its source, with a range.
  const auto next_request = [&]() -> std::unique_ptr<Request> {
    const auto now = Clock::now();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if ((*it)->wake > now) continue;
      auto r = std::move(*it);
      held_.erase(it);
      return r;
    }
    if (queue.empty()) return nullptr;
    Piece& piece = *queue.front();
    queue.pop_front();
    std::unique_ptr<Request> r;
    if (!spare_.empty()) {
      r = std::move(spare_.back());
      spare_.pop_back();
    } else {
      r = std::make_unique<Request>();
      r->fetcher = this;
      auto easy = new_easy(settings, roots_, r->error, &Request::on_body, r.get());
      if (!easy) return nullptr;
      r->easy = std::move(*easy);
      curl_easy_setopt(r->easy.get(), CURLOPT_HEADERFUNCTION, &Request::on_header);
      curl_easy_setopt(r->easy.get(), CURLOPT_HEADERDATA, r.get());
    }
    r->piece = &piece;
    r->source = next_source(piece).value_or(run_.sources.first());
    r->received = 0;
    start_from_zero(*r);
    return r;
  };
  const auto ready_held = [&] {
    const auto now = Clock::now();
    return std::any_of(held_.begin(), held_.end(), [&](const auto& r) { return r->wake <= now; });
  };
  // A request that ended: its chunk is placed, or it goes out again (a range from where it
  // stopped, or the next source), or its file's route fails.
  ended_ = [&](Request* done, CURLcode result) {
    const auto owned = std::find_if(live_.begin(), live_.end(),
                                    [&](const auto& r) { return r.get() == done; });
    if (owned == live_.end()) return;
    std::unique_ptr<Request> r = std::move(*owned);
    live_.erase(owned);
    Piece& piece = *r->piece;
    std::string why;
    bool source_fault = false;
    if (finished_well(*r, result, why, source_fault)) {
      const ChunkRef& first = *piece.places.front();
      const std::span<char> out = files_[piece.file].out;
      for (size_t i = 1; i < piece.places.size(); ++i) {
        const ChunkRef& place = *piece.places[i];
        if (place.size != first.size ||
            !copy_within(out, place.offset, out, first.offset, first.size)) {
          fail_file(piece.file, "the chunk at byte " + std::to_string(place.offset) +
                                    ": its place does not fit the file");
          break;
        }
      }
      FileTally& tally = files_[piece.file];
      if (tally.pieces_left > 0 && --tally.pieces_left == 0) check_when_whole(tally);
      spare_.push_back(std::move(r));
      return;
    }
    if (settings.on_request_failure) settings.on_request_failure(url_of(*r) + ": " + why);
    if (source_fault) {
      // Out of reach, silent, dropped or failing: the source is set aside for the run, and
      // the chunk goes on from where it stopped, from the next source where there is one.
      if (run_.sources.size() > 1) run_.sources.set_aside(r->source);
      if (r->received >= r->at_request + (uint64_t{16} << 10)) piece.retries = 0;
      const auto& pauses = settings.retry_pauses;
      const size_t next = run_.sources.first();
      if (run_.sources.size() > 1 && !run_.sources.aside(next) && next != r->source) {
        r->source = next;
      } else {
        if (piece.retries >= static_cast<int>(pauses.size())) {
          fail_file(piece.file, "the chunk at byte " +
                                    std::to_string(piece.places.front()->offset) + ": " + why);
          spare_.push_back(std::move(r));
          return;
        }
        // Every source failed it: they all get another chance after the pause.
        run_.sources.forgive();
        r->source = run_.sources.first();
        r->wake = Clock::now() + pauses[static_cast<size_t>(piece.retries)];
        ++piece.retries;
      }
      held_.push_back(std::move(r));
      return;
    }
    // Other bytes, or a refusal: this source's copy will not do; the next one is asked for
    // the whole object.
    piece.refused_by.push_back(r->source);
    const auto next = next_source(piece);
    if (!next) {
      fail_file(piece.file,
                "the chunk at byte " + std::to_string(piece.places.front()->offset) + ": " + why);
      spare_.push_back(std::move(r));
      return;
    }
    start_from_zero(*r);
    r->source = *next;
    r->wake = Clock::time_point{};
    held_.push_front(std::move(r));
  };
  struct Unhook {
    std::function<void(Request*, CURLcode)>& ended;
    ~Unhook() { ended = {}; }
  } unhook{ended_};
  // Over HTTP/1.1 the connections are the limit: requests past them wait in curl's queue.
  for (;;) {
    if (run_.control && run_.control->paused()) hold_while_paused();
    if (run_.control && run_.control->stopped()) return fail(kDownloadStoppedText);
    std::chrono::milliseconds wait(1000);
    bool held_back = false;
    top_up(in_flight);
    while (live_.size() < in_flight && (!queue.empty() || ready_held())) {
      const uint64_t next_bytes =
          ready_held() ? 0 : queue.front()->places.front()->object.size;
      if (const auto held = throttle(next_bytes)) {
        wait = *held;
        held_back = true;
        break;
      }
      auto r = next_request();
      if (!r) return fail("Network Error: cannot set up the HTTP client");
      if (auto sent = send(*r); !sent) return sent;
      live_.push_back(std::move(r));
      top_up(1);
    }
    for (const auto& r : held_) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(Clock::duration::zero(), r->wake - Clock::now())));
    }
    if (live_.empty() && queue.empty() && held_.empty() && planned_all) return {};

    // Each request that ended reaches ended_ through its own handler.
    if (auto performed = loop_.perform(); !performed) {
      return fail("Network Error: " + performed.error());
    }
    top_up(1);
    if (live_.empty() && queue.empty() && held_.empty() && planned_all) return {};
    // A request put back for its next source goes out at once.
    if ((!queue.empty() || ready_held()) && live_.size() < in_flight && !held_back) {
      continue;
    }
    loop_.wait(wait);
  }
}

}  // namespace

Result<std::string> fetch_object(UpdateClient& client, RunSources& sources, const ObjectRef& ref,
                                 uint64_t limit, std::string_view what) {
  if (!is_sha256_text(ref.sha256)) return fail("its name is not a digest");
  if (ref.size > limit) return fail("it is larger than any release needs");
  std::string last_error = "no source";
  const auto& on_failure = client.settings().on_request_failure;
  for (const size_t source : sources.order()) {
    const std::string url = sources.base(source) + object_path(ref.sha256);
    auto response = client.get(url);
    if (!response) {
      last_error = response.error();
      if (on_failure) on_failure(url + ": " + last_error);
      // Out of reach or silent: the run's later stages ask the next source first.
      if (client.server_unreachable() && sources.size() > 1) sources.set_aside(source);
      continue;
    }
    auto body = read_body(*response, ref.size, what);
    if (!body) {
      last_error = body.error();
      if (on_failure) on_failure(url + ": " + last_error);
      if (body.error().find("larger than the limit") == std::string::npos && sources.size() > 1) {
        sources.set_aside(source);
      }
      continue;
    }
    if (body->size() != ref.size || !digests_match(sha256_of(*body), ref.sha256)) {
      last_error = "it is not the one named";
      if (on_failure) on_failure(url + ": " + last_error);
      continue;
    }
    return body;
  }
  return fail(last_error);
}

std::vector<Result<std::string>> fetch_objects(const ChunkRouteRun& run,
                                               std::span<const ObjectRef> refs, uint64_t limit) {
  std::vector<Result<std::string>> out(refs.size(), fail("no source"));
  if (run.sources.empty() || refs.empty()) return out;
  struct Fetch {
    EasyHandle easy;
    char error[CURL_ERROR_SIZE] = {};
    size_t index = 0;
    size_t source = 0;
    std::vector<size_t> tried;
    std::string body;
    uint64_t most = 0;
    static size_t on_body(char* data, size_t size, size_t count, void* self) {
      auto& f = *static_cast<Fetch*>(self);
      const size_t length = size * count;
      if (length > f.most - f.body.size()) return 0;  // longer than named: refused at once
      f.body.append(data, length);
      return length;
    }
  };
  TransferLoop& loop = transfer_loop(run.client);
  if (!loop.ready()) {
    std::fill(out.begin(), out.end(), fail("Network Error: cannot set up the HTTP client"));
    return out;
  }
  const ClientSettings& settings = run.client.settings();
  const std::string roots = client_roots_pem(settings);
  SpeedBudget own_budget;
  SpeedBudget& budget = run.budget ? *run.budget : own_budget;
  // The next source an object has not been asked from, in the run's order.
  const auto next_source = [&](const std::vector<size_t>& tried) -> std::optional<size_t> {
    for (const size_t source : run.sources.order()) {
      if (std::find(tried.begin(), tried.end(), source) == tried.end()) return source;
    }
    return std::nullopt;
  };
  std::deque<std::pair<size_t, std::vector<size_t>>> queue;  // (object, sources tried)
  for (size_t i = 0; i < refs.size(); ++i) {
    if (!is_sha256_text(refs[i].sha256)) {
      out[i] = fail("its name is not a digest");
    } else if (refs[i].size > limit) {
      out[i] = fail("it is larger than any release needs");
    } else {
      queue.emplace_back(i, std::vector<size_t>{});
    }
  }
  std::vector<std::unique_ptr<Fetch>> live;
  std::vector<std::unique_ptr<Fetch>> spare;
  // Whatever is still in flight when this returns leaves the run's loop, its connection with
  // it.
  struct Detach {
    TransferLoop& loop;
    std::vector<std::unique_ptr<Fetch>>& live;
    ~Detach() {
      for (const auto& f : live) loop.remove(f->easy.get());
    }
  } detach{loop, live};
  // A request that ended: its object is whole, or it is asked of the next source.
  const auto ended = [&](Fetch* done, CURLcode result) {
    const auto owned = std::find_if(live.begin(), live.end(),
                                    [&](const auto& f) { return f.get() == done; });
    if (owned == live.end()) return;
    std::unique_ptr<Fetch> f = std::move(*owned);
    live.erase(owned);
    const ObjectRef& ref = refs[f->index];
    long code = 0;
    curl_easy_getinfo(f->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    std::string why;
    if (result != CURLE_OK) {
      why = result == CURLE_WRITE_ERROR ? "it is larger than named"
                                        : transport_error(result, f->error, 0);
    } else if (code != 200) {
      why = "status code " + std::to_string(code);
    } else if (f->body.size() != ref.size || !digests_match(sha256_of(f->body), ref.sha256)) {
      why = "it is not the one named";
    }
    if (why.empty()) {
      run.state.write([&](LauncherState& s) {
        s.total_bytes = saturating_add(s.total_bytes, ref.size);
        s.downloaded_bytes = saturating_add(s.downloaded_bytes, ref.size);
      });
      out[f->index] = std::move(f->body);
      f->body = std::string();
    } else {
      if (settings.on_request_failure) {
        settings.on_request_failure(run.sources.base(f->source) + object_path(ref.sha256) +
                                    ": " + why);
      }
      // Out of reach or silent: the run's other requests go to the next source first.
      if (((result != CURLE_OK && out_of_reach(result)) || code >= 500) &&
          run.sources.size() > 1) {
        run.sources.set_aside(f->source);
      }
      f->tried.push_back(f->source);
      if (next_source(f->tried)) {
        queue.emplace_back(f->index, std::move(f->tried));
      } else {
        out[f->index] = fail(why);
      }
    }
    spare.push_back(std::move(f));
  };
  for (;;) {
    // Small objects: those in flight wait with the rest until the player resumes.
    if (run.control && run.control->paused()) {
      for (auto& f : live) {
        loop.remove(f->easy.get());
        queue.emplace_front(f->index, f->tried);
        spare.push_back(std::move(f));
      }
      live.clear();
      wait_while_paused(run);
      budget.restart();
    }
    if (run.control && run.control->stopped()) return out;
    int wait_ms = 1000;
    while (!queue.empty() && live.size() < kChunksInFlight) {
      const size_t index = queue.front().first;
      // The lists count in the speed limit like every other byte of the run.
      if (const auto rate = run.control ? run.control->max_rate() : std::nullopt;
          rate && !budget.take(*rate, refs[index].size)) {
        wait_ms = static_cast<int>(std::max(std::chrono::milliseconds(10), budget.wait(*rate)).count());
        break;
      }
      std::vector<size_t> tried = std::move(queue.front().second);
      queue.pop_front();
      const auto source = next_source(tried);
      if (!source) continue;
      std::unique_ptr<Fetch> f;
      if (!spare.empty()) {
        f = std::move(spare.back());
        spare.pop_back();
      } else {
        f = std::make_unique<Fetch>();
        auto easy = new_easy(settings, roots, f->error, &Fetch::on_body, f.get());
        if (!easy) {
          out[index] = easy.failure();
          continue;
        }
        f->easy = std::move(*easy);
      }
      f->index = index;
      f->source = *source;
      f->tried = std::move(tried);
      f->body.clear();
      f->most = refs[index].size;
      const std::string url = run.sources.base(*source) + object_path(refs[index].sha256);
      curl_easy_setopt(f->easy.get(), CURLOPT_URL, url.c_str());
      choose_protocol(f->easy.get(), url);
      Fetch* request = f.get();
      if (!loop.add(f->easy.get(),
                    [&ended, request](CURLcode result) { ended(request, result); })) {
        out[index] = fail("Network Error: cannot start the request");
        continue;
      }
      live.push_back(std::move(f));
    }
    if (live.empty() && queue.empty()) return out;
    // Each request that ended reaches `ended` through its own handler.
    if (auto performed = loop.perform(); !performed) {
      // What is not whole yet cannot be had from any source.
      for (auto& result : out) {
        if (!result) result = fail("Network Error: " + performed.error());
      }
      return out;
    }
    if (live.empty() && queue.empty()) return out;
    if (queue.empty() || live.size() >= kChunksInFlight || wait_ms < 1000) {
      loop.wait(std::chrono::milliseconds(wait_ms));
    }
  }
}

namespace {

// One file on its way through the chunk route: its list, its old bytes, its part file mapped,
// and the distinct chunks it lacks.
struct Assembly {
  ChunkList list;
  platform::MappedFile old_file;
  platform::MappedFile out;
  std::deque<Piece> pieces;
  uint64_t to_fetch = 0;
};

// Everything of the route before any chunk is fetched: the list read and checked, the plan, the
// part file with every chunk the old file or an earlier run's part file holds. `result` is set
// when the file goes no further (not worth it, or the route cannot work).
std::optional<Assembly> prepare(const ChunkRouteRun& run, const ChunkJob& job,
                                Result<ChunkOutcome>& result) {
  const FileEntry& entry = *job.entry;
  const fs::path& part = job.part;
  // The list is stored compressed: its digests are hexadecimal text.
  auto listed = decompress_bytes(job.list, chunk_list_body_limit(entry.size));
  if (!listed) {
    result = fail("its chunk list cannot be read: " + listed.error());
    return std::nullopt;
  }
  auto list = parse_chunk_list(*listed);
  if (!list) {
    result = fail("its chunk list cannot be read: " + list.error());
    return std::nullopt;
  }
  if (auto sound = check_chunk_list(*list, entry.size); !sound) {
    result = fail("its chunk list is wrong: " + sound.error());
    return std::nullopt;
  }
  listed->clear();
  listed->shrink_to_fit();

  Assembly a;
  a.list = std::move(*list);
  auto old_file = platform::MappedFile::open_read(job.old_path.empty() ? job.target : job.old_path);
  if (!old_file) {
    result = fail("the old file cannot be read: " + old_file.error());
    return std::nullopt;
  }
  a.old_file = std::move(*old_file);
  const auto held = chunks_by_digest(a.old_file.bytes());
  // The old file holds a chunk when it has bytes with its digest at its size.
  const auto held_place = [&](const ChunkRef& chunk) -> const ChunkPlace* {
    const auto found = held.find(chunk.sha256);
    return found != held.end() && found->second.size == chunk.size ? &found->second : nullptr;
  };

  // A part file this route left in an earlier run (killed, or its machine stopped) holds the
  // chunks fetched then: each one whose bytes still have its digest stays where it is.
  Result<platform::MappedFile> out = platform::MappedFile::open_existing(part, entry.size);
  std::vector<char> in_place(a.list.chunks.size(), 0);
  std::unordered_map<std::string, ChunkPlace> in_part;  // digest: where its bytes stand
  if (out) {
    const std::span<const char> left = out->bytes();
    for (size_t i = 0; i < a.list.chunks.size(); ++i) {
      const ChunkRef& chunk = a.list.chunks[i];
      if (inside(left, chunk.offset, chunk.size) &&
          digests_match(sha256_of(left.subspan(chunk.offset, chunk.size)), chunk.sha256)) {
        in_place[i] = 1;
        in_part.try_emplace(chunk.sha256, ChunkPlace{chunk.offset, chunk.size});
      }
    }
  }
  const auto part_place = [&](const ChunkRef& chunk) -> const ChunkPlace* {
    const auto found = in_part.find(chunk.sha256);
    return found != in_part.end() && found->second.size == chunk.size ? &found->second
                                                                       : nullptr;
  };

  // What is to be fetched: each distinct chunk that neither the old file nor the part file
  // holds, once.
  std::unordered_map<std::string, Piece*> by_digest;
  for (const ChunkRef& chunk : a.list.chunks) {
    if (held_place(chunk) || part_place(chunk)) continue;
    auto [found, fresh] = by_digest.try_emplace(chunk.sha256, nullptr);
    if (fresh) {
      found->second = &a.pieces.emplace_back();
      a.to_fetch += chunk.object.size;
    }
    found->second->places.push_back(&chunk);
  }
  // The next route is one request; this one is one per distinct chunk.
  if (saturating_add(a.to_fetch, a.pieces.size() * kChunkRequestCost) >=
      saturating_add(job.other_route_bytes, kChunkRequestCost)) {
    result = ChunkOutcome::not_worth;
    return std::nullopt;
  }

  run.state.write([&](LauncherState& s) {
    s.total_bytes = s.total_bytes - std::min(s.total_bytes, job.other_route_bytes) + a.to_fetch;
  });
  // From here on the part file holds chunks here and there: never the file's first bytes.
  if (auto recorded = write_part_record(part, {entry.sha256, PartKind::chunks}); !recorded) {
    if (out) *out = platform::MappedFile();
    result = fail(recorded.error());
    return a;
  }
  if (!out) out = platform::MappedFile::create_new(part, entry.size);
  if (!out) {
    result = fail("cannot write " + path_to_utf8(part) + ": " + out.error());
    return a;
  }
  a.out = std::move(*out);
  const std::span<char> bytes = a.out.writable();
  const std::span<const char> old_bytes = a.old_file.bytes();
  for (size_t i = 0; i < a.list.chunks.size(); ++i) {
    const ChunkRef& chunk = a.list.chunks[i];
    if (in_place[i]) continue;
    bool copied = true;
    if (const ChunkPlace* from = held_place(chunk)) {
      copied = copy_within(bytes, chunk.offset, old_bytes, from->offset, chunk.size);
    } else if (const ChunkPlace* there = part_place(chunk)) {
      // The same bytes stand elsewhere in the part file, in place and never written again.
      copied = copy_within(bytes, chunk.offset, bytes, there->offset, chunk.size);
    }
    if (!copied) {
      a.out = platform::MappedFile();
      result = fail("the chunk at byte " + std::to_string(chunk.offset) +
                    ": its place does not fit the file");
      return a;
    }
  }
  return a;
}

}  // namespace

std::vector<Result<ChunkOutcome>> make_from_chunks(const ChunkRouteRun& run,
                                                   std::span<const ChunkJob> jobs) {
  std::vector<Result<ChunkOutcome>> results(jobs.size(), fail("not made"));
  std::vector<std::optional<Assembly>> assemblies(jobs.size());
  std::vector<FileTally> tallies(jobs.size());
  // A file whose route failed: its part file goes, the old file stays; what was fetched stays
  // counted, and the next route's bytes are to come.
  const auto give_up = [&](size_t i, std::string why) {
    if (assemblies[i]) {
      assemblies[i]->out = platform::MappedFile();
      const uint64_t to_fetch = assemblies[i]->to_fetch;
      const FileTally& tally = tallies[i];
      run.state.write([&](LauncherState& s) {
        s.total_bytes = s.total_bytes - std::min(s.total_bytes, to_fetch + tally.wasted) +
                        tally.received + jobs[i].other_route_bytes;
      });
      assemblies[i].reset();
    }
    remove_part(jobs[i].part);
    results[i] = fail(std::move(why));
  };
  // Each file is planned as the transfers need more pieces: the next file's old version is
  // read while the chunks before it are in flight.
  size_t next_job = 0;
  const auto plan_next = [&](std::deque<Piece*>& queue) {
    while (next_job < jobs.size()) {
      const size_t i = next_job++;
      Result<ChunkOutcome> early = fail("");
      assemblies[i] = prepare(run, jobs[i], early);
      if (!assemblies[i]) {
        results[i] = std::move(early);
        continue;
      }
      if (!early && !early.error().empty()) {
        give_up(i, early.error());
        continue;
      }
      tallies[i].out = assemblies[i]->out.writable();
      tallies[i].pieces_left = assemblies[i]->pieces.size();
      for (Piece& piece : assemblies[i]->pieces) {
        piece.file = i;
        queue.push_back(&piece);
      }
      if (!assemblies[i]->pieces.empty()) return true;
      // Made of the old file's chunks alone: whole already.
      check_when_whole(tallies[i]);
    }
    return false;
  };

  // Every file's chunks in flight together: no file waits for the last chunks of the one before.
  Status fetched;
  {
    Fetcher fetcher(run, tallies);
    fetched = fetcher.fetch({}, plan_next);
  }
  // No digest may still read a mapping that is about to go.
  for (FileTally& tally : tallies) {
    if (tally.digest.valid()) tally.digest.wait();
  }
  // Files a stop left unplanned take the next route as the others do.
  for (size_t i = next_job; i < jobs.size(); ++i) {
    results[i] = fail(fetched ? std::string("not planned") : fetched.error());
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!assemblies[i]) continue;
    if (!fetched) {
      give_up(i, fetched.error());
      continue;
    }
    if (tallies[i].failure) {
      give_up(i, *tallies[i].failure);
      continue;
    }
    Assembly& a = *assemblies[i];
    const ChunkJob& job = jobs[i];
    (void)a.old_file.close();
    // Every chunk was checked; the whole file is checked as the manifest names it all the same.
    const std::string digest =
        tallies[i].digest.valid() ? tallies[i].digest.get() : sha256_of(a.out.writable());
    if (auto closed = a.out.close(); !closed) {
      give_up(i, "cannot write " + path_to_utf8(job.part) + ": " + closed.error());
      continue;
    }
    if (!digests_match(digest, job.entry->sha256)) {
      give_up(i, "they do not give the file");
      continue;
    }
    if (job.entry->exec) {
      if (auto granted = platform::grant_execute(job.part); !granted) {
        give_up(i, granted.error());
        continue;
      }
    }
    // Held (the game runs): whole and checked, the part file now holds the file's first bytes,
    // which the engine's plain route takes as they are.
    if (run.control && !run.control->may_place()) {
      (void)write_part_record(job.part, {job.entry->sha256, PartKind::plain});
      assemblies[i].reset();
      results[i] = ChunkOutcome::held;
      continue;
    }
    if (auto replaced = replace_target(job.part, job.target); !replaced) {
      give_up(i, replaced.error());
      continue;
    }
    assemblies[i].reset();
    results[i] = ChunkOutcome::made;
  }
  return results;
}

// [SECTION] The files for the chunk route

// The files' lists fetched many at once (in batches, so a release of many large files holds few
// lists in memory), then each batch's files with their chunks many at once.
bool make_chunked_files(UpdateClient& client, RunSources& sources, SpeedBudget& budget,
                               const fs::path& game_dir, const std::vector<FileEntry>& files,
                               const ReleaseIndex& index, VerifiedCache& cache,
                               const BuildNames& taken, SharedState& state,
                               const StatusListener& listener, TransferControl* control,
                               const std::function<uint64_t(const FileEntry&)>& network_size,
                               std::vector<FileEntry>& rest) {
  // A digest verified under another path is copied from there; under the file's own path it
  // says only what the file held when it was whole (a file cut short since keeps its chunks).
  std::unordered_map<std::string, const std::string*> verified_paths;
  for (const auto& [path, record] : cache.files) {
    if (!record.sha256.empty()) verified_paths.emplace(lowercase_digest(record.sha256), &path);
  }
  const auto copied_from_elsewhere = [&](const FileEntry& entry) {
    const auto found = verified_paths.find(lowercase_digest(entry.sha256));
    return found != verified_paths.end() && *found->second != entry.path;
  };
  const auto say = [&](const Message& line) {
    if (listener) listener(english(line));
    state.write([&](LauncherState& s) { set_status(s, line); });
  };
  const auto say_downloading = [&](const std::string& path) {
    say(msg("Downloading {path}\u2026").text("path", path));
  };
  struct Candidate {
    size_t file;
    fs::path target;
    fs::path part;
    fs::path old_part;  // a part file of another version that holds the old bytes, if any
    ObjectRef list;
    uint64_t other;
    bool compressed;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string_view> components;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileEntry& entry = files[i];
    const auto found = index.files.find(lowercase_digest(entry.sha256));
    if (found == index.files.end() || !found->second.chunks || entry.size == 0 ||
        found->second.chunks->size > chunk_list_body_limit(entry.size) ||
        copied_from_elsewhere(entry) || !split_relative_path(entry.path, components)) {
      continue;
    }
    fs::path target = game_dir;
    for (const std::string_view component : components) target /= utf8_to_path(component);
    std::string part_key;
    fs::path part = part_path_avoiding(target, components, taken, {}, &part_key);
    fs::path old_part;
    const auto old = platform::file_info(target);
    if (!old || !old->regular || old->size == 0) {
      // No old file, but the first bytes of another version, left when a release was published
      // during a download: its chunks serve as the old file's, and the new file takes the next
      // part name.
      const auto left = platform::file_info(part);
      const auto record = read_part_record(part);
      if (!left || !left->regular || left->size == 0 || !record ||
          record->kind != PartKind::plain || continues_as(record, entry.sha256)) {
        continue;
      }
      old_part = std::move(part);
      part = part_path_avoiding(target, components, taken, {part_key});
    } else if (proven_patch(index, cache, entry, target)) {
      continue;
    }
    const uint64_t other = network_size(entry);
    candidates.push_back({i, target, std::move(part), std::move(old_part), *found->second.chunks,
                          other, found->second.zstd.has_value() && other != entry.size});
  }

  if (candidates.empty()) return false;
  const ChunkRouteRun run{client, sources, state, control, &budget};
  std::vector<char> done(files.size(), 0);
  bool any = false;
  // At most this many list bytes wait in memory at once.
  constexpr uint64_t kListBatchBytes = uint64_t{8} << 20;
  for (size_t first = 0; first < candidates.size();) {
    size_t end = first;
    uint64_t batch_bytes = 0;
    std::vector<ObjectRef> refs;
    while (end < candidates.size() && (end == first || batch_bytes < kListBatchBytes)) {
      batch_bytes += std::min(candidates[end].list.size, kListBatchBytes);
      refs.push_back(candidates[end].list);
      ++end;
    }
    say_downloading(files[candidates[first].file].path);
    auto lists = fetch_objects(run, refs, kChunkListBodyLimit);
    // The batch's files go together: their chunks are in flight at once.
    std::vector<ChunkJob> jobs;
    std::vector<size_t> job_of(end - first, SIZE_MAX);
    for (size_t c = first; c < end; ++c) {
      const Candidate& candidate = candidates[c];
      Result<std::string>& list = lists[c - first];
      if (!list) continue;
      say_downloading(files[candidate.file].path);
      job_of[c - first] = jobs.size();
      jobs.push_back({&files[candidate.file], candidate.target, candidate.part, std::move(*list),
                      candidate.other, candidate.old_part});
      *list = std::string();
    }
    auto made_files = make_from_chunks(run, jobs);
    jobs.clear();
    for (size_t c = first; c < end; ++c) {
      const Candidate& candidate = candidates[c];
      const FileEntry& entry = files[candidate.file];
      const size_t job = job_of[c - first];
      Result<ChunkOutcome> made =
          job == SIZE_MAX ? Result<ChunkOutcome>(fail("its chunk list cannot be had: " +
                                                      lists[c - first].error()))
                          : std::move(made_files[job]);
      if (made && *made == ChunkOutcome::made) {
        if (!candidate.old_part.empty()) remove_part(candidate.old_part);
        const auto info = platform::file_info(candidate.target);
        cache.files.insert_or_assign(
            entry.path, VerifiedEntry{entry.size, info ? info->modified : 0, entry.sha256});
        done[candidate.file] = 1;
        any = true;
      } else if (!made) {
        say(candidate.compressed
                ? msg("{path}: the chunks cannot be used ({error}); downloading the compressed "
                      "file\u2026")
                      .text("path", entry.path)
                      .text("error", made.error())
                : msg("{path}: the chunks cannot be used ({error}); downloading the whole "
                      "file\u2026")
                      .text("path", entry.path)
                      .text("error", made.error()));
      }
    }
    first = end;
  }
  if (!any) return false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!done[i]) rest.push_back(files[i]);
  }
  return true;
}


}  // namespace vantir

// The chunk route: plan from the chunk list and the old file, copy what is held, fetch the rest
// with a curl multi loop of its own (chunks are small and many: one request each, every one
// decoded straight into its place in a mapped part file).
#include "fetch/chunk_route.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/unicode.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "release/chunks.h"
#include "fetch/curl_recipe.h"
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
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A handle with the client's recipe for many small objects over few connections: it waits for
// a connection that may carry several streams rather than opening one of its own.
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
  curl_easy_setopt(easy.get(), CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, data);
  curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, data);
  return easy;
}

void set_up_multi(CURLM* multi, const ClientSettings& settings) {
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings.max_connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.max_connections);
}

// Shows "Paused" until the player resumes, then the status there was.
void wait_while_paused(const ChunkRouteRun& run, CURLM* multi) {
  const LauncherState before = run.state.snapshot();
  run.state.write([](LauncherState& s) {
    set_status(s, msg("Paused"));
    s.paused = true;
  });
  while (run.control->paused() && !run.control->stopped()) {
    curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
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
  size_t next_source = 0;
  size_t tries = 0;
  std::string last_failure;
};

class Fetcher;

struct Request {
  Fetcher* fetcher = nullptr;
  EasyHandle easy;
  char error[CURL_ERROR_SIZE] = {};
  Piece* piece = nullptr;
  std::unique_ptr<ZstdDecoder> decoder;
  std::optional<platform::Sha256> sha;
  uint64_t received = 0;
  uint64_t written = 0;
  std::string refused;  // why the body was refused mid-way

  static size_t on_body(char* data, size_t size, size_t count, void* self);
};

class Fetcher {
 public:
  Fetcher(const ChunkRouteRun& run, std::span<char> out) : run_(run), out_(out) {}

  // Fetches every piece; the error names the chunk that no source gave.
  Status fetch(std::deque<Piece>& pieces);

  // Bytes that crossed the network, and the part of them that has to come again.
  uint64_t received() const { return received_; }
  uint64_t wasted() const { return wasted_; }

  bool take(Request& r, const char* data, size_t size);

 private:
  Status start(Request& r, Piece& piece);
  bool finished_well(Request& r, CURLcode result, std::string& why);
  void credit(uint64_t bytes, bool wasted);
  std::optional<std::chrono::milliseconds> throttle(uint64_t next_bytes);
  void hold_while_paused(std::deque<Piece*>& queue);

  const ChunkRouteRun& run_;
  std::span<char> out_;
  std::unique_ptr<CURLM, MultiDeleter> own_multi_;
  CURLM* multi_ = nullptr;  // the run's, or one of its own
  std::string roots_;
  std::vector<std::unique_ptr<Request>> spare_;
  std::vector<std::unique_ptr<Request>> live_;
  uint64_t received_ = 0;
  uint64_t wasted_ = 0;
  double budget_ = 0;
  std::optional<Clock::time_point> refilled_;
};

size_t Request::on_body(char* data, size_t size, size_t count, void* self) {
  auto& r = *static_cast<Request*>(self);
  const size_t length = size * count;
  return r.fetcher->take(r, data, length) ? length : 0;
}

bool Fetcher::take(Request& r, const char* data, size_t size) {
  if (r.received == 0) {
    long code = 0;
    curl_easy_getinfo(r.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      r.refused = "status code " + std::to_string(code);
      return false;
    }
  }
  const ChunkRef& chunk = *r.piece->places.front();
  if (size > chunk.object.size - r.received) {
    r.refused = "its object is larger than named";
    return false;
  }
  r.received += size;
  credit(size, false);
  r.sha->update(data, size);
  const Status decoded = r.decoder->feed(data, size, [&](const char* bytes, size_t n) {
    if (n > chunk.size - r.written ||
        !copy_within(out_, chunk.offset + r.written, {bytes, n}, 0, n)) {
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

void Fetcher::credit(uint64_t bytes, bool wasted) {
  if (wasted) wasted_ += bytes;
  else received_ += bytes;
  run_.state.write([&](LauncherState& s) {
    if (wasted) {
      // These bytes have to come again: the total grows by them.
      s.total_bytes = saturating_add(s.total_bytes, bytes);
    } else {
      s.downloaded_bytes = saturating_add(s.downloaded_bytes, bytes);
    }
  });
}

Status Fetcher::start(Request& r, Piece& piece) {
  const ChunkRef& chunk = *piece.places.front();
  r.piece = &piece;
  r.decoder = std::make_unique<ZstdDecoder>(chunk.size);
  r.sha.emplace();
  r.received = 0;
  r.written = 0;
  r.refused.clear();
  r.error[0] = '\0';
  const std::string& base = run_.sources[piece.next_source % run_.sources.size()];
  const std::string url = base + object_path(chunk.object.sha256);
  curl_easy_setopt(r.easy.get(), CURLOPT_URL, url.c_str());
  if (const CURLMcode added = curl_multi_add_handle(multi_, r.easy.get());
      added != CURLM_OK) {
    return fail(std::string("Network Error: ") + curl_multi_strerror(added));
  }
  return {};
}

bool Fetcher::finished_well(Request& r, CURLcode result, std::string& why) {
  const ChunkRef& chunk = *r.piece->places.front();
  long code = 0;
  curl_easy_getinfo(r.easy.get(), CURLINFO_RESPONSE_CODE, &code);
  if (!r.refused.empty()) {
    why = r.refused;
  } else if (result != CURLE_OK) {
    why = transport_error(result, r.error, 0);
  } else if (code != 200) {
    why = "status code " + std::to_string(code);
  } else if (r.received != chunk.object.size || !digests_match(r.sha->finish_hex(),
                                                                chunk.object.sha256)) {
    why = "its object is not the one named";
  } else if (!r.decoder->finished() || r.written != chunk.size) {
    why = "its object does not hold the chunk";
  } else if (!inside(out_, chunk.offset, chunk.size) ||
             !digests_match(sha256_of(out_.subspan(chunk.offset, chunk.size)), chunk.sha256)) {
    why = "its object does not hold the chunk";
  } else {
    return true;
  }
  return false;
}

std::optional<std::chrono::milliseconds> Fetcher::throttle(uint64_t next_bytes) {
  const auto rate = run_.control ? run_.control->max_rate() : std::nullopt;
  if (!rate) return std::nullopt;
  const auto now = Clock::now();
  if (refilled_) {
    const double seconds = std::chrono::duration<double>(now - *refilled_).count();
    const double most = std::max(static_cast<double>(*rate) / 10, 16384.0);
    budget_ = std::min(most, budget_ + static_cast<double>(*rate) * seconds);
  }
  refilled_ = now;
  if (budget_ > 0) {
    budget_ -= static_cast<double>(next_bytes);
    return std::nullopt;
  }
  const double wait = -budget_ / static_cast<double>(*rate) * 1000;
  return std::chrono::milliseconds(std::max<long long>(10, static_cast<long long>(wait) + 1));
}

// Stops every request at once; their pieces go first once the player resumes.
void Fetcher::hold_while_paused(std::deque<Piece*>& queue) {
  while (!live_.empty()) {
    auto r = std::move(live_.back());
    live_.pop_back();
    curl_multi_remove_handle(multi_, r->easy.get());
    credit(r->received, true);
    queue.push_front(r->piece);
    spare_.push_back(std::move(r));
  }
  wait_while_paused(run_, multi_);
  refilled_.reset();
  budget_ = 0;
}

Status Fetcher::fetch(std::deque<Piece>& pieces) {
  multi_ = run_.multi;
  if (multi_ == nullptr) {
    own_multi_.reset(curl_multi_init());
    multi_ = own_multi_.get();
  }
  if (multi_ == nullptr) return fail("Network Error: cannot set up the HTTP client");
  const ClientSettings& settings = run_.client.settings();
  set_up_multi(multi_, settings);
  roots_ = client_roots_pem(settings);

  struct Waker {
    TransferControl* control;
    ~Waker() {
      if (control) control->set_waker({});
    }
  } waker{run_.control};
  if (run_.control) {
    run_.control->set_waker([multi = multi_] { curl_multi_wakeup(multi); });
  }

  std::deque<Piece*> queue;
  for (Piece& piece : pieces) queue.push_back(&piece);
  const size_t in_flight = std::clamp<size_t>(
      std::max<size_t>(static_cast<size_t>(std::max(1L, settings.max_connections)),
                       std::min(settings.max_streams, kChunksInFlight)),
      1, kChunksInFlight);
  // Over HTTP/1.1 the connections are the limit: requests past them wait in curl's queue.
  for (;;) {
    if (run_.control && run_.control->paused()) hold_while_paused(queue);
    if (run_.control && run_.control->stopped()) return fail(kDownloadStoppedText);
    std::chrono::milliseconds wait(1000);
    bool held_back = false;
    while (!queue.empty() && live_.size() < in_flight) {
      Piece& piece = *queue.front();
      if (const auto held = throttle(piece.places.front()->object.size)) {
        wait = *held;
        held_back = true;
        break;
      }
      queue.pop_front();
      std::unique_ptr<Request> r;
      if (!spare_.empty()) {
        r = std::move(spare_.back());
        spare_.pop_back();
      } else {
        r = std::make_unique<Request>();
        r->fetcher = this;
        auto easy = new_easy(settings, roots_, r->error, &Request::on_body, r.get());
        if (!easy) return easy.failure();
        r->easy = std::move(*easy);
      }
      if (auto started = start(*r, piece); !started) return started;
      live_.push_back(std::move(r));
    }
    if (live_.empty() && queue.empty()) return {};

    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
      return fail(std::string("Network Error: ") + curl_multi_strerror(code));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Request* done = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
      if (done == nullptr) continue;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, done->easy.get());
      const auto owned = std::find_if(live_.begin(), live_.end(),
                                      [&](const auto& r) { return r.get() == done; });
      std::unique_ptr<Request> r = std::move(*owned);
      live_.erase(owned);
      Piece& piece = *r->piece;
      std::string why;
      if (finished_well(*r, result, why)) {
        const ChunkRef& first = *piece.places.front();
        for (size_t i = 1; i < piece.places.size(); ++i) {
          const ChunkRef& place = *piece.places[i];
          if (place.size != first.size ||
              !copy_within(out_, place.offset, out_, first.offset, first.size)) {
            return fail("the chunk at byte " + std::to_string(place.offset) +
                        ": its place does not fit the file");
          }
        }
      } else {
        // The bytes it took come again from the next source; each source is asked once.
        credit(r->received, true);
        if (settings.on_request_failure) {
          const std::string& base = run_.sources[piece.next_source % run_.sources.size()];
          settings.on_request_failure(base + object_path(piece.places.front()->object.sha256) +
                                      ": " + why);
        }
        piece.last_failure = why;
        ++piece.tries;
        ++piece.next_source;
        if (piece.tries >= run_.sources.size()) {
          return fail("the chunk at byte " + std::to_string(piece.places.front()->offset) + ": " + why);
        }
        queue.push_front(&piece);
      }
      spare_.push_back(std::move(r));
    }
    if (live_.empty() && queue.empty()) return {};
    // A piece put back for its next source goes out at once.
    if (!queue.empty() && live_.size() < in_flight && !held_back) {
      continue;
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace

Result<std::string> fetch_object(UpdateClient& client, const std::vector<std::string>& sources,
                                 const ObjectRef& ref, uint64_t limit, std::string_view what) {
  if (!is_sha256_text(ref.sha256)) return fail("its name is not a digest");
  if (ref.size > limit) return fail("it is larger than any release needs");
  std::string last_error = "no source";
  for (const std::string& source : sources) {
    auto response = client.get(source + object_path(ref.sha256));
    if (!response) {
      last_error = response.error();
      continue;
    }
    auto body = read_body(*response, ref.size, what);
    if (!body) {
      last_error = body.error();
      continue;
    }
    if (body->size() != ref.size || !digests_match(sha256_of(*body), ref.sha256)) {
      last_error = "it is not the one named";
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
  std::unique_ptr<CURLM, MultiDeleter> own_multi;
  CURLM* multi = run.multi;
  if (multi == nullptr) {
    own_multi.reset(curl_multi_init());
    multi = own_multi.get();
  }
  if (multi == nullptr) {
    std::fill(out.begin(), out.end(), fail("Network Error: cannot set up the HTTP client"));
    return out;
  }
  const ClientSettings& settings = run.client.settings();
  set_up_multi(multi, settings);
  const std::string roots = client_roots_pem(settings);
  std::deque<std::pair<size_t, size_t>> queue;  // (object, source)
  for (size_t i = 0; i < refs.size(); ++i) {
    if (!is_sha256_text(refs[i].sha256)) {
      out[i] = fail("its name is not a digest");
    } else if (refs[i].size > limit) {
      out[i] = fail("it is larger than any release needs");
    } else {
      queue.emplace_back(i, 0);
    }
  }
  std::vector<std::unique_ptr<Fetch>> live;
  std::vector<std::unique_ptr<Fetch>> spare;
  for (;;) {
    // Small objects: those in flight wait with the rest until the player resumes.
    if (run.control && run.control->paused()) wait_while_paused(run, multi);
    if (run.control && run.control->stopped()) {
      for (const auto& f : live) curl_multi_remove_handle(multi, f->easy.get());
      return out;
    }
    while (!queue.empty() && live.size() < kChunksInFlight) {
      const auto [index, source] = queue.front();
      queue.pop_front();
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
      f->source = source;
      f->body.clear();
      f->most = refs[index].size;
      const std::string url = run.sources[source] + object_path(refs[index].sha256);
      curl_easy_setopt(f->easy.get(), CURLOPT_URL, url.c_str());
      if (curl_multi_add_handle(multi, f->easy.get()) != CURLM_OK) {
        out[index] = fail("Network Error: cannot start the request");
        continue;
      }
      live.push_back(std::move(f));
    }
    if (live.empty()) return out;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Fetch* done = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
      curl_multi_remove_handle(multi, message->easy_handle);
      const auto owned = std::find_if(live.begin(), live.end(),
                                      [&](const auto& f) { return f.get() == done; });
      if (owned == live.end()) continue;
      std::unique_ptr<Fetch> f = std::move(*owned);
      live.erase(owned);
      const ObjectRef& ref = refs[f->index];
      long code = 0;
      curl_easy_getinfo(f->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      std::string why;
      if (message->data.result != CURLE_OK) {
        why = message->data.result == CURLE_WRITE_ERROR
                  ? "it is larger than named"
                  : transport_error(message->data.result, f->error, 0);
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
          settings.on_request_failure(run.sources[f->source] + object_path(ref.sha256) + ": " +
                                      why);
        }
        if (f->source + 1 < run.sources.size()) {
          queue.emplace_back(f->index, f->source + 1);
        } else {
          out[f->index] = fail(why);
        }
      }
      spare.push_back(std::move(f));
    }
    if (live.empty() && queue.empty()) return out;
    if (queue.empty() || live.size() >= kChunksInFlight) {
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
}

Result<ChunkOutcome> make_from_chunks(const ChunkRouteRun& run, const FileEntry& entry,
                                      const fs::path& target, const fs::path& part,
                                      std::string_view list_object, uint64_t other_route_bytes,
                                      const fs::path& old_path) {
  // The figures: (when the route goes on) this route's bytes instead of the next route's; on
  // failure the next route's again, beside what was spent. The list's were counted as it came.
  // The list is stored compressed: its digests are hexadecimal text.
  auto listed = decompress_bytes(list_object, chunk_list_body_limit(entry.size));
  if (!listed) return fail("its chunk list cannot be read: " + listed.error());
  auto list = parse_chunk_list(*listed);
  if (!list) return fail("its chunk list cannot be read: " + list.error());
  if (auto sound = check_chunk_list(*list, entry.size); !sound) {
    return fail("its chunk list is wrong: " + sound.error());
  }
  listed->clear();
  listed->shrink_to_fit();

  auto old_file = platform::MappedFile::open_read(old_path.empty() ? target : old_path);
  if (!old_file) return fail("the old file cannot be read: " + old_file.error());
  const auto held = chunks_by_digest(old_file->bytes());
  // The old file holds a chunk when it has bytes with its digest at its size.
  const auto held_place = [&](const ChunkRef& chunk) -> const ChunkPlace* {
    const auto found = held.find(chunk.sha256);
    return found != held.end() && found->second.size == chunk.size ? &found->second : nullptr;
  };

  // A part file this route left in an earlier run (killed, or its machine stopped) holds the
  // chunks fetched then: each one whose bytes still have its digest stays where it is.
  Result<platform::MappedFile> out = platform::MappedFile::open_existing(part, entry.size);
  std::vector<char> in_place(list->chunks.size(), 0);
  std::unordered_map<std::string, ChunkPlace> in_part;  // digest: where its bytes stand
  if (out) {
    const std::span<const char> left = out->bytes();
    for (size_t i = 0; i < list->chunks.size(); ++i) {
      const ChunkRef& chunk = list->chunks[i];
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
  std::deque<Piece> pieces;
  std::unordered_map<std::string, Piece*> by_digest;
  uint64_t to_fetch = 0;
  for (const ChunkRef& chunk : list->chunks) {
    if (held_place(chunk) || part_place(chunk)) continue;
    auto [found, fresh] = by_digest.try_emplace(chunk.sha256, nullptr);
    if (fresh) {
      found->second = &pieces.emplace_back();
      to_fetch += chunk.object.size;
    }
    found->second->places.push_back(&chunk);
  }
  // The next route is one request; this one is one per distinct chunk.
  if (saturating_add(to_fetch, pieces.size() * kChunkRequestCost) >=
      saturating_add(other_route_bytes, kChunkRequestCost)) {
    return ChunkOutcome::not_worth;
  }

  run.state.write([&](LauncherState& s) {
    s.total_bytes = s.total_bytes - std::min(s.total_bytes, other_route_bytes) + to_fetch;
  });
  uint64_t spent = 0;
  uint64_t wasted = 0;
  const auto give_up = [&](std::string why) -> Result<ChunkOutcome> {
    remove_part(part);
    // What was fetched stays counted; the next route's bytes are to come.
    run.state.write([&](LauncherState& s) {
      s.total_bytes =
          s.total_bytes - std::min(s.total_bytes, to_fetch + wasted) + spent + other_route_bytes;
    });
    return fail(std::move(why));
  };

  // From here on the part file holds chunks here and there: never the file's first bytes.
  if (auto recorded = write_part_record(part, {entry.sha256, PartKind::chunks}); !recorded) {
    if (out) *out = platform::MappedFile();
    return give_up(recorded.error());
  }
  if (!out) out = platform::MappedFile::create_new(part, entry.size);
  if (!out) return give_up("cannot write " + path_to_utf8(part) + ": " + out.error());
  const std::span<char> bytes = out->writable();
  const std::span<const char> old_bytes = old_file->bytes();
  for (size_t i = 0; i < list->chunks.size(); ++i) {
    const ChunkRef& chunk = list->chunks[i];
    if (in_place[i]) continue;
    bool copied = true;
    if (const ChunkPlace* from = held_place(chunk)) {
      copied = copy_within(bytes, chunk.offset, old_bytes, from->offset, chunk.size);
    } else if (const ChunkPlace* there = part_place(chunk)) {
      // The same bytes stand elsewhere in the part file, in place and never written again.
      copied = copy_within(bytes, chunk.offset, bytes, there->offset, chunk.size);
    }
    if (!copied) {
      *out = platform::MappedFile();
      return give_up("the chunk at byte " + std::to_string(chunk.offset) +
                     ": its place does not fit the file");
    }
  }

  Fetcher fetcher(run, bytes);
  const Status fetched = fetcher.fetch(pieces);
  spent = fetcher.received();
  wasted = fetcher.wasted();
  if (!fetched) {
    *out = platform::MappedFile();
    return give_up(fetched.error());
  }
  (void)old_file->close();
  // Every chunk was checked; the whole file is checked as the manifest names it all the same.
  const std::string digest = sha256_of(bytes);
  if (auto closed = out->close(); !closed) {
    return give_up("cannot write " + path_to_utf8(part) + ": " + closed.error());
  }
  if (!digests_match(digest, entry.sha256)) return give_up("they do not give the file");
  if (entry.exec) {
    if (auto granted = platform::grant_execute(part); !granted) return give_up(granted.error());
  }
  // Held (the game runs): whole and checked, the part file now holds the file's first bytes,
  // which the engine's plain route takes as they are.
  if (run.control && !run.control->may_place()) {
    (void)write_part_record(part, {entry.sha256, PartKind::plain});
    return ChunkOutcome::held;
  }
  if (auto replaced = replace_target(part, target); !replaced) return give_up(replaced.error());
  return ChunkOutcome::made;
}

}  // namespace vantir

// The one libcurl multi handle of a run: every request of the run (the manifest and its
// statement, the index, the chunk lists, the chunks, the files) goes through it, so they share
// its connections, and each finished request is handed to the handler it was added with.
// Only the update code includes this; the rest of the program never sees curl.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "fetch/client.h"

namespace vantir {

class TransferLoop {
 public:
  // Hears how its request ended, once, after the request has left the loop: the handle may be
  // added again from inside it.
  using Done = std::function<void(CURLcode result)>;

  explicit TransferLoop(const ClientSettings& settings);
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // False when the multi handle could not be made; every add then fails.
  bool ready() const { return multi_ != nullptr; }

  // Starts `easy`; `done` hears its end. The error is libcurl's text.
  Status add(CURL* easy, Done done);
  // Stops `easy` if it is in flight (its connection closes when a body was half-read) or drops
  // its end if that is still to be handed over: its handler never hears of it.
  void remove(CURL* easy);
  bool contains(CURL* easy) const;
  size_t in_flight() const { return handlers_.size(); }

  // Moves every request on and hands each one that ended to its own handler. The error (the
  // multi handle failed) is libcurl's text.
  Status perform();
  // Waits at most `limit` for network activity or a wake().
  void wait(std::chrono::milliseconds limit);
  // Ends a wait at once; safe from any thread while the loop lives.
  void wake();
  // Waits, the loop's requests left alone, while `holds()` (a pause).
  void wait_while(const std::function<bool()>& holds);

  // Closes the kept-alive connections once nothing is in flight: a download run's connections
  // end with it rather than hold the server's slots until the next run.
  void close_connections();

 private:
  void make_multi();
  const ClientSettings& settings_;
  struct MultiDeleter {
    void operator()(CURLM* multi) const;
  };
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unordered_map<CURL*, Done> handlers_;
  // Requests that ended, taken off the multi handle, their handlers still to be called.
  std::vector<std::pair<CURL*, std::pair<CURLcode, Done>>> ended_;
};

// The loop every request of `client` runs on (the client's own single requests included).
TransferLoop& transfer_loop(UpdateClient& client);

}  // namespace vantir

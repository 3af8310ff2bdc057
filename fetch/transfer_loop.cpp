#include "fetch/transfer_loop.h"

#include <algorithm>
#include <string>

#include "fetch/curl_recipe.h"

namespace vantir {

void TransferLoop::MultiDeleter::operator()(CURLM* multi) const {
  curl_multi_cleanup(multi);
}

TransferLoop::TransferLoop(const ClientSettings& settings) : settings_(settings) {
  init_curl();
  make_multi();
}

void TransferLoop::make_multi() {
  multi_.reset(curl_multi_init());
  if (!multi_) return;
  CURLM* multi = multi_.get();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings_.max_connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings_.max_connections);
  // One connection carries as many streams as the server allows, up to ours (curl's own limit
  // is 100).
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(std::max<size_t>(1, settings_.max_streams)));
}

void TransferLoop::close_connections() {
  if (!handlers_.empty() || !ended_.empty()) return;
  make_multi();
}

// Every request's owner takes it off the loop before it frees the handle.
TransferLoop::~TransferLoop() = default;

Status TransferLoop::add(CURL* easy, Done done) {
  if (!multi_) return fail("cannot set up the HTTP client");
  // A handle added again starts a new request: an end of its last one not yet handed over
  // belongs to nobody now.
  std::erase_if(ended_, [&](const auto& ended) { return ended.first == easy; });
  if (handlers_.contains(easy)) curl_multi_remove_handle(multi_.get(), easy);
  if (const CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
    handlers_.erase(easy);
    return fail(curl_multi_strerror(code));
  }
  handlers_[easy] = std::move(done);
  return {};
}

void TransferLoop::remove(CURL* easy) {
  std::erase_if(ended_, [&](const auto& ended) { return ended.first == easy; });
  if (handlers_.erase(easy) > 0) curl_multi_remove_handle(multi_.get(), easy);
}

bool TransferLoop::contains(CURL* easy) const {
  return handlers_.contains(easy);
}

Status TransferLoop::perform() {
  if (!multi_) return fail("cannot set up the HTTP client");
  int running = 0;
  if (const CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK) {
    return fail(curl_multi_strerror(code));
  }
  // Every message is taken off the handle first, each with its own request's handler: a handler
  // that adds or removes requests cannot make another request's end reach the wrong one.
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    const auto found = handlers_.find(easy);
    if (found == handlers_.end()) continue;
    Done done = std::move(found->second);
    handlers_.erase(found);
    curl_multi_remove_handle(multi_.get(), easy);
    ended_.emplace_back(easy, std::make_pair(result, std::move(done)));
  }
  while (!ended_.empty()) {
    auto [easy, end] = std::move(ended_.front());
    ended_.erase(ended_.begin());
    if (end.second) end.second(end.first);
  }
  return {};
}

void TransferLoop::wait(std::chrono::milliseconds limit) {
  if (!multi_) return;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 60000);
  curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(ms), nullptr);
}

void TransferLoop::wake() {
  if (multi_) curl_multi_wakeup(multi_.get());
}

void TransferLoop::wait_while(const std::function<bool()>& holds) {
  while (holds()) wait(std::chrono::milliseconds(200));
}

}  // namespace vantir

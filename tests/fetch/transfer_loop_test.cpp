// The run's one transfer loop against a real server on loopback: every request's end reaches
// the handler it was added with, whoever drives the loop and whatever the handlers do to it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fetch/client.h"
#include "fetch/transfer_loop.h"
#include "support/test_server.h"

namespace vantir {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::TestServer;

// One raw request on the loop: its body, and what its handler heard.
struct Request {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{curl_easy_init(), &curl_easy_cleanup};
  std::string body;
  int heard = 0;
  CURLcode result = CURLE_OK;
  long status = 0;

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    static_cast<Request*>(self)->body.append(data, size * count);
    return size * count;
  }
  void aim(const std::string& url) {
    body.clear();
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Request::on_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, this);
  }
  TransferLoop::Done handler() {
    return [this](CURLcode code) {
      ++heard;
      result = code;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    };
  }
};

// Drives the loop until nothing is in flight (or a generous limit passes).
void drain(TransferLoop& loop) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (loop.in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(loop.perform().ok());
    loop.wait(100ms);
  }
  EXPECT_EQ(loop.in_flight(), 0u);
}

std::string path_of(size_t i) {
  return "/object/" + std::to_string(i);
}

TEST(TransferLoop, EveryEndReachesTheRequestItWasAddedWith) {
  TestServer server;
  constexpr size_t kCount = 12;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < kCount; ++i) {
    bodies.push_back(test::noise(1000 + i * 7000, static_cast<unsigned>(i)));
    // Staggered answers, so the ends arrive in another order than the requests went out.
    Route route{.body = bodies[i], .delay = std::chrono::milliseconds(100 * ((kCount - i) % 4))};
    if (i == 5) route.status = 404;
    if (i == 7) route.close_after = 100;
    if (i == 9) route.delay = 3s;  // still in flight when request 1 ends
    server.set(path_of(i), std::move(route));
  }
  server.set("/again", {.body = "the second request of the first handle"});

  const ClientSettings settings;
  TransferLoop loop(settings);
  std::vector<std::unique_ptr<Request>> requests;
  for (size_t i = 0; i < kCount; ++i) {
    requests.push_back(std::make_unique<Request>());
    requests[i]->aim(server.url(path_of(i)));
  }
  // The first handle, once its first request has ended, carries a second one: its end goes to
  // the second handler only.
  Request& first = *requests[0];
  int second_heard = 0;
  std::string first_body;
  ASSERT_TRUE(loop.add(first.easy.get(),
                       [&](CURLcode code) {
                         first.handler()(code);
                         first_body = first.body;
                         first.aim(server.url("/again"));
                         ASSERT_TRUE(loop.add(first.easy.get(),
                                              [&](CURLcode again) {
                                                ++second_heard;
                                                EXPECT_EQ(again, CURLE_OK);
                                              })
                                         .ok());
                       })
                  .ok());
  // The second request's handler takes a slow one off the loop: that one is never heard of.
  ASSERT_TRUE(loop.add(requests[1]->easy.get(),
                       [&](CURLcode code) {
                         requests[1]->handler()(code);
                         loop.remove(requests[9]->easy.get());
                       })
                  .ok());
  for (size_t i = 2; i < kCount; ++i) {
    ASSERT_TRUE(loop.add(requests[i]->easy.get(), requests[i]->handler()).ok());
  }
  drain(loop);

  EXPECT_TRUE(first_body == bodies[0]);
  EXPECT_EQ(first.body, "the second request of the first handle");
  EXPECT_EQ(second_heard, 1);
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const Request& r = *requests[i];
    if (i == 9) {
      EXPECT_EQ(r.heard, 0);
      continue;
    }
    EXPECT_EQ(r.heard, 1);
    if (i == 5) {
      EXPECT_EQ(r.status, 404);
    } else if (i == 7) {
      EXPECT_NE(r.result, CURLE_OK);
    } else {
      EXPECT_EQ(r.result, CURLE_OK);
      EXPECT_EQ(r.status, 200);
      if (i != 0) {
        EXPECT_TRUE(r.body == bodies[i]) << "a body of " << r.body.size() << " bytes";
      }
    }
  }
}

TEST(TransferLoop, AClientRequestLeavesTheOtherRequestsEndsToThem) {
  TestServer server;
  const std::string small = test::noise(3000, 1);
  const std::string slow = test::noise(50000, 2);
  server.set("/small", {.body = small});
  // The client's request waits long enough for the other one to end while it drives the loop.
  server.set("/slow", {.body = slow, .delay = 500ms});

  ClientSettings settings;
  settings.connect_timeout = 10s;
  settings.read_timeout = 20s;
  UpdateClient client(std::move(settings));
  TransferLoop& loop = transfer_loop(client);
  Request other;
  other.aim(server.url("/small"));
  ASSERT_TRUE(loop.add(other.easy.get(), other.handler()).ok());

  auto response = client.get(server.url("/slow"));
  ASSERT_TRUE(response.ok()) << response.error();
  auto body = read_body(*response, slow.size(), "the slow body");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_TRUE(*body == slow);
  drain(loop);
  EXPECT_EQ(other.heard, 1);
  EXPECT_EQ(other.result, CURLE_OK);
  EXPECT_TRUE(other.body == small);
}

}  // namespace
}  // namespace vantir

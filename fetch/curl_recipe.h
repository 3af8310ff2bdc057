// What every libcurl handle of the update client shares: the fixed settings and the error
// texts. Only the update code includes this; the rest of the program never sees curl.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "fetch/client.h"

namespace vantir {

// libcurl's global set-up, once per process, before any handle is made.
void init_curl();

// The root set the settings trust, in PEM: the built-in roots and any extra ones.
std::string client_roots_pem(const ClientSettings& settings);

// Applies the client settings (agent, time-outs, redirects, protocols, no proxy, gzip, the
// root set) to `easy`, with `error_buffer` (CURL_ERROR_SIZE bytes) as its error buffer.
// `shared_roots`, when given, is client_roots_pem(settings) kept alive by the caller for as long
// as the handle: many handles then share one copy of it instead of a copy each.
// Returns "" or the text of the setting that was refused.
std::string apply_client_recipe(CURL* easy, const ClientSettings& settings, char* error_buffer,
                                std::string_view shared_roots = {});

// HTTP/2 where the server offers it in the TLS handshake, and then a new request waits for
// that connection to carry it too: every request of a run, whatever it fetches, shares the one
// connection and its streams. Plain HTTP stays HTTP/1.1, where waiting to learn the first
// answer's protocol would hold every other request back by a round trip.
void choose_protocol(CURL* easy, std::string_view url);

// "{kind}: {detail}", with the system error text where a connect failed on one.
std::string transport_error(CURLcode code, const char* error_buffer, long os_errno);

inline constexpr char kReadTimeoutText[] = "Network Error: timed out reading response";

}  // namespace vantir

// What every libcurl handle of the update client shares: the fixed settings and the error
// texts. Only the update code includes this; the rest of the program never sees curl.
#pragma once

#include <curl/curl.h>

#include <string>

#include "update/client.h"

namespace vantir {

// Applies the client settings (agent, time-outs, redirects, protocols, no proxy, gzip, the
// root set) to `easy`, with `error_buffer` (CURL_ERROR_SIZE bytes) as its error buffer.
// Returns "" or the text of the setting that was refused.
std::string apply_client_recipe(CURL* easy, const ClientSettings& settings, char* error_buffer);

// "{kind}: {detail}", with the system error text where a connect failed on one.
std::string transport_error(CURLcode code, const char* error_buffer, long os_errno);

inline constexpr char kReadTimeoutText[] = "Network Error: timed out reading response";

}  // namespace vantir

// The Windows build's libcurl: HTTP/2 is built in (nghttp2), so an HTTPS server that offers it
// through ALPN carries many files over one connection, as on Linux.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace vantir {
namespace {

TEST(WindowsClient, LibcurlSpeaksHttp2) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0);
  ASSERT_NE(info->nghttp2_version, nullptr);
  EXPECT_EQ(std::string(info->nghttp2_version).rfind("1.", 0), 0u) << info->nghttp2_version;
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0);
}

}  // namespace
}  // namespace vantir

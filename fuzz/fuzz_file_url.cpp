// A manifest path is sent to the server percent-encoded: decoding the URL must give back exactly
// the path, and nothing in it may end the path early (no raw "?", "#", space or control byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fetch/client.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kBase = "https://cdn.example.test/vantir/";
  vantir::FileEntry entry;
  entry.path.assign(reinterpret_cast<const char*>(data), size);
  entry.sha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string url = vantir::file_url(kBase, entry);

  std::string prefix(kBase);
  prefix += vantir::kPlatformName;
  prefix += '/';
  if (!url.starts_with(prefix)) std::abort();
  const size_t query = url.find('?', prefix.size());
  if (query == std::string::npos || url.substr(query) != "?h=0011223344556677") std::abort();

  std::string decoded;
  for (size_t i = prefix.size(); i < query; ++i) {
    const char c = url[i];
    if (c == '%') {
      if (i + 2 >= query + 1) std::abort();
      const int high = hex_value(url[i + 1]);
      const int low = hex_value(url[i + 2]);
      if (high < 0 || low < 0) std::abort();
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F || c == '#' || c == '?') std::abort();
      decoded += c;
    }
  }
  if (decoded != entry.path) std::abort();
  return 0;
}

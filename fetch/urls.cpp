// The update server's request URLs: manifest, game files (percent-encoded per segment) and the
// launcher, with the hash query that keeps caches from serving stale content.
#include <string>
#include <string_view>

#include "fetch/client.h"

namespace vantir {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every byte but the unreserved ones and "/" becomes %XX, so each segment is encoded alone.
void append_encoded_path(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

std::string manifest_url(std::string_view base) {
  return std::string(base) + "manifest.json";
}

std::string file_url(std::string_view base, const FileEntry& entry) {
  std::string url(base);
  url.reserve(base.size() + kPlatformName.size() + 1 + entry.path.size() * 3 + 20);
  url += kPlatformName;
  url += '/';
  append_encoded_path(url, entry.path);
  return add_hash_query(std::move(url), entry.sha256);
}

std::string launcher_url(std::string_view base, const LauncherBuild& build) {
  std::string url = build.url.starts_with("http") ? build.url : std::string(base) + build.url;
  return add_hash_query(std::move(url), build.sha256);
}

std::string add_hash_query(std::string url, std::string_view digest) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "h=";
  url += digest.substr(0, 16);
  return url;
}

}  // namespace vantir

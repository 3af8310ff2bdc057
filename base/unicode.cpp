// UTF-8 validation, lossy decoding and white-space trimming, written against the Unicode
// standard's table of well-formed byte sequences.
#include "base/unicode.h"

#include <cstdint>

namespace vantir {
namespace {

// Length of the well-formed prefix of the sequence starting at text[i] (1 to 4), or the length
// of its maximal ill-formed subpart negated (at least -1). `cp` receives the code point.
int decode_one(std::string_view text, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return -k;
    const uint8_t b = byte(i + k);
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return -k;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const int n = decode_one(text, i, cp);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const int n = decode_one(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forwards.
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    const int n = decode_one(text, start, cp);
    if (n < 0 || !is_white_space(cp)) break;
    start += static_cast<size_t>(n);
  }
  // Trailing: step back to the start of each character and decode it.
  size_t end = text.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    char32_t cp = 0;
    const int n = decode_one(text, begin, cp);
    if (n < 0 || begin + static_cast<size_t>(n) != end || !is_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  // The system's UTF-16 form converts exactly unless it holds unpaired surrogates.
  try {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (...) {
    return std::string("\xEF\xBF\xBD");
  }
#else
  return utf8_lossy(path.native());
#endif
}

std::filesystem::path utf8_to_path(std::string_view text) {
#ifdef _WIN32
  // Converting ill-formed UTF-8 would throw; replace it first.
  const std::string valid = utf8_lossy(text);
  return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

}  // namespace vantir

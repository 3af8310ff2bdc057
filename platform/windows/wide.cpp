// UTF-8 and UTF-16 conversion through the Win32 API.
#include "platform/windows/wide.h"

#include <windows.h>

#include "base/unicode.h"

namespace vantir::platform::win {

// Each conversion calls the API twice, first without a buffer to learn the length, then to fill a
// string of that size. Lengths are passed explicitly, so embedded nulls survive and no terminator
// is added to the count. Empty text returns early because the API treats a zero length as an
// error.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const std::string valid = utf8_lossy(text);
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()),
                                         nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(),
                        size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

bool is_valid_utf16(std::wstring_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Steps over the low half just checked: in D83D DE00 the next turn would otherwise take DE00
      // for an unpaired surrogate.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace vantir::platform::win

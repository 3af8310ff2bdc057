// UTF-8 and UTF-16 at the Win32 boundary. Internal to the Windows platform layer.
#pragma once

#include <string>
#include <string_view>

namespace vantir::platform::win {

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// True when the UTF-16 text has no unpaired surrogate.
bool is_valid_utf16(std::wstring_view text);

}  // namespace vantir::platform::win

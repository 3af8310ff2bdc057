// The speed limit as the window shows and takes it: megabytes a second, the unit of the sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/message.h"
#include "base/result.h"

namespace vantir {

// What the player typed, in MB/s (1 MB = 1,048,576 bytes), as bytes a second: a decimal number
// with blanks around it allowed ("5", "2.5", " 12 "), and a comma read as the decimal mark
// when it is the only one ("2,5"). Empty text, anything else, a speed that
// comes to less than a byte a second and one past 2^63 bytes a second are errors that say what
// to type instead.
// `refusal`, when given, receives the error as a message for the window's language.
Result<uint64_t> parse_megabytes_per_second(std::string_view text, Message* refusal = nullptr);

// Bytes a second as MB/s for the field and the menu, to at most three decimals without
// trailing zeros: 5 MB/s gives "5", 2.5 MB/s "2.5".
std::string format_megabytes_per_second(uint64_t bytes_per_second);

}  // namespace vantir

// Command-line lookup: prefix options with the first match winning, and the install option.
#include "app/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "base/unicode.h"

namespace vantir {
namespace {

// Answers questions about the program's arguments, builds the help and refusal texts, and turns
// zooms into pixel sizes, keeping no state between calls. The simple checks start at index 1,
// while the lookups behind parse_command_line go over the whole list. A prefix lookup returns a
// view into the caller's text, which parse_command_line copies into a string or parses. The parsed
// zoom still has no upper limit; bound_scale applies that separately, as it needs max_side.
std::optional<std::string_view> find_prefixed(std::span<const std::string_view> args,
                                              std::string_view prefix) {
  for (std::string_view arg : args) {
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

// Both "--install" and "--install=" give an empty text, which is not the same as nothing.
// Whichever form comes first wins, and "--installer" matches neither.
std::optional<std::string> find_install(std::span<const std::string_view> args) {
  constexpr std::string_view kBare = "--install";
  constexpr std::string_view kWithFolder = "--install=";
  for (std::string_view arg : args) {
    if (arg == kBare) return std::string();
    if (arg.starts_with(kWithFolder)) return std::string(arg.substr(kWithFolder.size()));
  }
  return std::nullopt;
}

}  // namespace

// A max_side of 4800 allows a zoom of 4800 / 960 = 5; 600, 0 or a negative value counts as 960 and
// allows 1. So largest stays above smallest, as std::clamp requires.
float bound_scale(float scale, int max_side) {
  const float largest = static_cast<float>(std::max(max_side, 960)) / 960.0f;
  const float smallest = 1.0f / 540.0f;
  return std::clamp(scale, smallest, largest);
}

// Width and height round separately, so tiny zooms bend the ratio: 1/540 gives 1.78, hence 2
// pixels, by 1.
int scaled_width(float scale) {
  return static_cast<int>(std::lround(960.0 * scale));
}
int scaled_height(float scale) {
  return static_cast<int>(std::lround(540.0 * scale));
}

float parse_scale(std::string_view value) {
  float scale = 0.0f;
  const char* end = value.data() + value.size();
  // std::from_chars takes no leading blanks, no "+" and (in general format) no hex, so " 2",
  // "+2" and "0x2" are not numbers; a partial match such as "2x" is caught by `ptr`.
  const auto [ptr, ec] = std::from_chars(value.data(), end, scale);
  // Empty text reports an error, as does a number too large for a float, such as "1e99"; both give
  // 1, not the largest zoom.
  if (ec != std::errc() || ptr != end) return 1.0f;
  // std::from_chars also reads "inf", "nan", "0" and "-2" in full, so they get this far.
  if (!std::isfinite(scale) || scale <= 0.0f) return 1.0f;
  return scale;
}

bool asks_for_version(std::span<const std::string_view> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--version") return true;
  }
  return false;
}

bool asks_for_help(std::span<const std::string_view> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

// Must agree with the lists in first_unknown_argument: an option added only here would be offered
// and then refused.
std::string help_text() {
  return "Usage: VantirLauncher [--uninstall | --background | --version | --help]\n"
         "Keeps Vantir Online installed and up to date, and starts it.\n"
         "\n"
         "  --uninstall         remove the game, after asking\n"
         "  --background        update the installed game without a window, then exit\n"
         "  --version           print the launcher's version and exit\n"
         "  -h, --help          print these options and exit\n"
         "\n"
         "Screenshot mode renders the window off-screen into one picture and exits:\n"
         "  --screenshot=FILE   write the picture to FILE (.png, .jpg or .jpeg)\n"
         "  --fake-state=NAME   show a sample state, such as ready or failed, or live for a\n"
         "                      real update run\n"
         "  --scale=N           zoom the window and the picture by N (default 1)\n"
         "  --install[=FOLDER]  install by itself when asked where, into FOLDER if given\n"
         "  --language=TAG      draw the window in a language: de, fr, es, pt_BR, ru, pl, tr,\n"
         "                      zh_CN, ja, ko or en\n";
}

std::optional<std::string_view> first_unknown_argument(std::span<const std::string_view> args) {
  // "--install" is here and, with "=", among the prefixes because both forms are valid; "--scale"
  // without "=" is in neither list and so is unknown.
  constexpr std::string_view kWhole[] = {"--version", "--uninstall", "--help",
                                         "-h",        "--install",   "--background"};
  constexpr std::string_view kPrefixed[] = {
      "--screenshot=", "--fake-state=", "--scale=", "--install=", "--language="};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool known =
        std::find(std::begin(kWhole), std::end(kWhole), arg) != std::end(kWhole) ||
        std::any_of(std::begin(kPrefixed), std::end(kPrefixed),
                    [arg](std::string_view prefix) { return arg.starts_with(prefix); });
    if (!known) return arg;
  }
  return std::nullopt;
}

std::string unknown_argument_text(std::string_view arg) {
  const bool option = arg.starts_with("-");
  std::string text = "VantirLauncher: ";
  text += option ? "unknown option \"" : "unexpected argument \"";
  // Shown, not obeyed: no control character (C0, DEL or C1) reaches the terminal.
  const std::string shown = utf8_lossy(arg);
  for (size_t i = 0; i < shown.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the c < 0x20 test and turn
    // accented letters into question marks.
    const auto c = static_cast<unsigned char>(shown[i]);
    // UTF-8 writes U+0080 to U+009F as 0xC2 and one more byte. U+009B (C2 9B) becomes a single
    // question mark, while U+00A9 (C2 A9) is kept.
    const bool c1 = c == 0xC2 && i + 1 < shown.size() &&
                    static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(shown[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      text += '?';
      if (c1) ++i;
    } else {
      text += shown[i];
    }
  }
  text += "\"; VantirLauncher --help lists the options";
  return text;
}

bool asks_for_background(std::span<const std::string_view> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--background") return true;
  }
  return false;
}

bool asks_for_uninstall(std::span<const std::string_view> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--uninstall") return true;
  }
  return false;
}

std::optional<ScreenshotArgs> parse_command_line(std::span<const std::string_view> args) {
  // This option alone switches screenshot mode on. "--screenshot=" with nothing after it still
  // does, with an empty path.
  const auto path = find_prefixed(args, "--screenshot=");
  if (!path) return std::nullopt;
  ScreenshotArgs result;
  result.screenshot_path = std::string(*path);
  if (const auto name = find_prefixed(args, "--fake-state="))
    result.fake_state = std::string(*name);
  // The first match counts even when unreadable: "--scale=x --scale=2" gives 1.
  if (const auto scale = find_prefixed(args, "--scale=")) result.scale = parse_scale(*scale);
  result.install = find_install(args);
  if (const auto language = find_prefixed(args, "--language="))
    result.language = std::string(*language);
  return result;
}

}  // namespace vantir

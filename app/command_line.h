// The launcher's command line: only screenshot mode reads it; every other argument is ignored.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantir {

// What the screenshot-mode arguments ask for.
struct ScreenshotArgs {
  std::string screenshot_path;
  std::string fake_state;
  float scale = 1.0f;
  // "--install" gives an empty text, "--install=D:\Games" the folder text.
  std::optional<std::string> install;
  // "--language=de": the window's language for this picture, before the setting and the
  // system's.
  std::optional<std::string> language;

  bool operator==(const ScreenshotArgs&) const = default;
};

// Keeps a zoom within what can be rendered: the picture's long side (960 x scale pixels) must
// fit `max_side`, the smallest of the graphics driver's renderbuffer, texture and viewport
// limits, and the short side (540 x scale) must be at least one pixel.
float bound_scale(float scale, int max_side);

// The picture's size in pixels at a zoom: 960 x 540 times `scale`, rounded.
int scaled_width(float scale);
int scaled_height(float scale);

// "--scale=" values: a decimal number filling the whole text; anything that is not a finite
// number above 0 gives 1.0.
float parse_scale(std::string_view value);

// True when an argument after the program's path is exactly "--version": the launcher then
// prints its version line and exits.
bool asks_for_version(std::span<const std::string_view> args);

// True when an argument after the program's path is exactly "--help" or "-h": the launcher then
// prints help_text() and exits without a window.
bool asks_for_help(std::span<const std::string_view> args);

// The options as --help lists them, ending with a line end.
std::string help_text();

// The first argument after the program's path that is none of the launcher's options. Such a
// start is refused: a mistyped option taken for a normal start would do something unasked.
// The screenshot options are known in normal mode too, where they have no effect.
std::optional<std::string_view> first_unknown_argument(std::span<const std::string_view> args);

// The line that refuses it: names the argument and points to --help.
std::string unknown_argument_text(std::string_view arg);

// True when an argument after the program's path is exactly "--background": the launcher
// brings the installed game up to date without a window and exits (the system starts it so).
bool asks_for_background(std::span<const std::string_view> args);

// True when an argument after the program's path is exactly "--uninstall": the window opens at
// the uninstall confirmation instead of starting an update (the system's uninstall entry runs
// this). Screenshot mode ignores it.
bool asks_for_uninstall(std::span<const std::string_view> args);

// Screenshot mode's arguments, or nothing in normal mode. Arguments are scanned from argument 0
// (the program's own path) and the first match of each option wins.
std::optional<ScreenshotArgs> parse_command_line(std::span<const std::string_view> args);

}  // namespace vantir

// Manifest paths name where downloads are written: a path the check accepts must always yield a
// file strictly inside the game folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "release/relative_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path game_dir = "/game/folder";
  const bool safe = vantir::is_safe_relative_path(path);
  const std::filesystem::path target = vantir::target_path(game_dir, path);
  if (!safe) {
    if (!target.empty()) std::abort();
    return 0;
  }
  const std::filesystem::path normal = target.lexically_normal();
  const std::filesystem::path inside = normal.lexically_relative(game_dir);
  if (inside.empty() || inside == "." || inside.is_absolute()) std::abort();
  if (*inside.begin() == "..") std::abort();
  // The literal components must not climb either, since the file system resolves them as given.
  for (const auto& part : target.lexically_relative(game_dir)) {
    if (part == ".." || part == ".") std::abort();
  }
  return 0;
}

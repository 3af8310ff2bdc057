// The system's folder picker, modal to the launcher window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantir::platform {

struct FolderPickerRequest {
  // The window that owns the picker: an X11 window id on Linux, an HWND on Windows; 0 for none.
  uintptr_t owner = 0;
  std::string title;
  // Where the picker opens; the system's choice when absent.
  std::optional<std::filesystem::path> initial_folder;
};

// Shows the picker for folders only and waits for it. The picked folder, or nothing when the
// player cancelled or no picker could be shown.
std::optional<std::filesystem::path> pick_folder(const FolderPickerRequest& request);

}  // namespace vantir::platform

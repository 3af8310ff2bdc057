// The entry that lists the game among the system's installed programs (Windows: Apps and
// features, for the current user only). Linux has no such list: there both calls do nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace vantir::platform {

struct UninstallEntry {
  std::string display_name;
  std::string publisher;
  std::string display_version;
  std::filesystem::path display_icon;
  std::filesystem::path install_location;
  // The command line the system runs to uninstall, already quoted.
  std::string uninstall_string;
  uint64_t estimated_size_kb = 0;
};

// Writes (or replaces) the entry under our own key. The error is the system's text.
Status register_uninstall_entry(const UninstallEntry& entry);

// Removes the entry; one that is not there counts as removed. The error is the system's text.
Status remove_uninstall_entry();

}  // namespace vantir::platform

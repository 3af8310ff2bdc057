// Replacing rename on Windows, patient with programs that hold a file for a moment. Internal to
// the Windows platform layer.
#pragma once

#include <windows.h>

namespace vantir::platform::win {

// MoveFileExW(from, to, flags), tried again for up to kRenameRetryTime while another program
// holds either file (sharing violation, access denied, lock violation). 0 on success, else the
// last error.
DWORD move_file_patiently(const wchar_t* from, const wchar_t* to, DWORD flags);

}  // namespace vantir::platform::win

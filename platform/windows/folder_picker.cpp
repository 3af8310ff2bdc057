// The folder picker on Windows: the common item dialog in folder mode, owned by the launcher
// window.
#include "platform/folder_picker.h"

#include <shobjidl.h>

#include <windows.h>
#include "platform/windows/wide.h"

namespace vantir::platform {
namespace {

// Owns one COM interface pointer.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return pointer_; }
  T* get() const { return pointer_; }
  T** out() { return &pointer_; }
  void** out_void() { return reinterpret_cast<void**>(&pointer_); }

 private:
  T* pointer_ = nullptr;
};

// COM for this thread for as long as the picker needs it; undone only if we did it.
class ComScope {
 public:
  ComScope() {
    const HRESULT result =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    initialized_ = SUCCEEDED(result);
  }
  ~ComScope() {
    if (initialized_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialized_ = false;
};

}  // namespace

std::optional<std::filesystem::path> pick_folder(const FolderPickerRequest& request) {
  ComScope com;
  Com<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.out_void()))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog->GetOptions(&options))) {
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR);
  }
  const std::wstring title =
      std::filesystem::path(std::u8string(request.title.begin(), request.title.end())).wstring();
  dialog->SetTitle(title.c_str());
  if (request.initial_folder) {
    Com<IShellItem> folder;
    if (SUCCEEDED(::SHCreateItemFromParsingName(request.initial_folder->c_str(), nullptr,
                                                IID_IShellItem, folder.out_void()))) {
      dialog->SetFolder(folder.get());
    }
  }
  // Show is modal to the owner and returns ERROR_CANCELLED when the player closes it.
  if (FAILED(dialog->Show(reinterpret_cast<HWND>(request.owner)))) return std::nullopt;
  Com<IShellItem> result;
  if (FAILED(dialog->GetResult(result.out()))) return std::nullopt;
  PWSTR name = nullptr;
  if (FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) {
    return std::nullopt;
  }
  std::filesystem::path picked(name);
  ::CoTaskMemFree(name);
  return picked;
}

}  // namespace vantir::platform

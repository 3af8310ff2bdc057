// The system's fonts for characters the embedded faces lack: the files of the Windows fonts
// folder, the fonts Windows itself uses for each script first.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/font_faces.h"
#include "model/language.h"

namespace vantir {
namespace {

// Windows' own user-interface fonts per script, in the order a text is best served: Latin,
// Greek and Cyrillic, symbols, Chinese, Japanese, Korean, the scripts of South and South-East
// Asia, Africa, then the classic fonts every Windows has.
constexpr const wchar_t* kPreferred[] = {
    L"segoeui.ttf",  L"seguisym.ttf", L"msyh.ttc",     L"msyh.ttf",    L"meiryo.ttc",
    L"YuGothM.ttc",  L"msgothic.ttc", L"malgun.ttf",   L"msjh.ttc",    L"simsun.ttc",
    L"Nirmala.ttf",  L"Nirmala.ttc",  L"LeelawUI.ttf", L"ebrima.ttf",  L"gadugi.ttf",
    L"tahoma.ttf",   L"arial.ttf",    L"arialuni.ttf", L"mingliub.ttc"};

// Beyond the preferred ones, how many other files of the folder are tried: each is read whole.
constexpr size_t kMaxOtherFonts = 48;

std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return text;
}

std::filesystem::path fonts_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, length)) / L"Fonts";
}

}  // namespace

std::vector<FontFileRef> system_font_candidates(std::span<const char32_t> wanted) {
  std::vector<FontFileRef> found;
  const std::filesystem::path folder = fonts_folder();
  if (wanted.empty() || folder.empty()) return found;
  std::error_code error;
  std::set<std::wstring> taken;
  // Chinese, Japanese and Korean share their ideographs but draw them apart: the window's own
  // language's font goes first.
  std::vector<const wchar_t*> preferred(std::begin(kPreferred), std::end(kPreferred));
  const std::string_view tag = current_language().tag;
  std::vector<const wchar_t*> first;
  if (tag == "ja") first = {L"meiryo.ttc", L"YuGothM.ttc", L"msgothic.ttc"};
  if (tag == "ko") first = {L"malgun.ttf"};
  preferred.insert(preferred.begin(), first.begin(), first.end());
  for (const wchar_t* name : preferred) {
    const std::filesystem::path path = folder / name;
    if (std::filesystem::is_regular_file(path, error) && taken.insert(lower(name)).second) {
      found.push_back({path, 0});
    }
  }
  std::vector<std::filesystem::path> others;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::wstring extension = lower(it->path().extension().wstring());
    if (extension != L".ttf" && extension != L".ttc" && extension != L".otf") continue;
    if (taken.count(lower(it->path().filename().wstring())) != 0) continue;
    others.push_back(it->path());
  }
  std::sort(others.begin(), others.end());
  if (others.size() > kMaxOtherFonts) others.resize(kMaxOtherFonts);
  for (const std::filesystem::path& path : others) found.push_back({path, 0});
  return found;
}

}  // namespace vantir

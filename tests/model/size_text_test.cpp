#include "model/size_text.h"

#include <gtest/gtest.h>

namespace vantir {
namespace {

TEST(SizeText, FormatSizeTable) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.0 MB"},
      {1048576, "1.0 MB"},
      {1310720, "1.2 MB"},  // exactly 1.25: ties go to the even digit
      {1415577, "1.3 MB"},  // 1.3499994...: just below the half
      {1415578, "1.4 MB"},
      {148900000, "142.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1503238553, "1.4 GB"},
      {5368709120, "5.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(SizeText, DownloadProgressStaysInMegabytes) {
  EXPECT_EQ(format_download_progress(52428800, 209715200), "50.0 / 200.0 MB   25%");
  EXPECT_EQ(format_download_progress(0, 2147483648), "0.0 / 2048.0 MB   0%");
  EXPECT_EQ(format_download_progress(2097152, 1048576), "2.0 / 1.0 MB   200%");
  // 0.5 % and 2.5 % are ties: even digits win.
  EXPECT_EQ(format_download_progress(1, 200), "0.0 / 0.0 MB   0%");
  EXPECT_EQ(format_download_progress(5, 200), "0.0 / 0.0 MB   2%");
}

}  // namespace
}  // namespace vantir

// Screenshot files: encoded in memory first, so a failed encoder never leaves a file behind.
#include "app/screenshot.h"

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <stb/stb_image_write.h>

#include "app/frame_rules.h"
#include "base/unicode.h"
#include "platform/error_text.h"

namespace vantir {
namespace {

constexpr int kJpegQuality = 75;

// The encoder may call this many times for one picture; `context` is encode's output vector, and
// the pieces are joined in the order they come.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

Result<std::vector<uint8_t>> encode(ImageFormat format, const RgbaImage& image) {
  std::vector<uint8_t> out;
  // The encoders get no buffer length and would read past a short one, so the size must match
  // exactly. The product is taken in size_t, after negative sides are ruled out.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("the picture is empty");
  }
  int ok = 0;
  if (format == ImageFormat::Png) {
    ok = stbi_write_png_to_func(append_bytes, &out, image.width, image.height, 4,
                                image.pixels.data(), image.width * 4);
  } else {
    // Four components in: the JPEG encoder drops the alpha channel.
    ok = stbi_write_jpg_to_func(append_bytes, &out, image.width, image.height, 4,
                                image.pixels.data(), kJpegQuality);
  }
  if (!ok) return fail(format == ImageFormat::Png ? "cannot encode PNG" : "cannot encode JPEG");
  return out;
}

// Closes the file on an early exit; the normal path releases it first, to see what fclose returns.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

FILE* open_for_writing(const std::filesystem::path& path) {
#ifdef _WIN32
  // The path is wide on Windows, so names outside the ANSI code page work too.
  return _wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

}  // namespace

// The file is opened, and an existing one emptied, only once the format is known and the picture
// encoded.
Status write_screenshot(const std::string& path, const RgbaImage& image) {
  const auto format = image_format_for(path);
  if (!format) {
    return fail("unsupported picture format for \"" + path +
                "\": the extension must be png, apng, jpg, jpeg or jfif");
  }
  auto encoded = encode(*format, image);
  if (!encoded) return encoded.failure();

  const std::filesystem::path file_path = utf8_to_path(path);
  std::unique_ptr<FILE, FileCloser> file(open_for_writing(file_path));
  if (!file) {
    return fail("cannot create " + path + ": " +
                platform::os_error_text(platform::last_os_error()));
  }
  const std::vector<uint8_t>& bytes = *encoded;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // Read before fclose, which could overwrite the error code.
  const int write_error = written ? 0 : platform::last_os_error();
  // fclose writes out what is still buffered, so a full disk may show only here.
  const bool closed = std::fclose(file.release()) == 0;
  if (written && closed) return {};
  const int error = write_error != 0 ? write_error : platform::last_os_error();
  std::error_code ignored;
  // Comes after the close, since Windows does not remove a file held open this way. Its own error
  // is dropped in favour of the one that stopped the writing.
  std::filesystem::remove(file_path, ignored);
  return fail("cannot write " + path + ": " + platform::os_error_text(error));
}

}  // namespace vantir

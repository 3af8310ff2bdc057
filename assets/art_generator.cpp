// Paints the launcher's key art (1440 x 810 JPEG) and window icon (180 x 180 PNG),
// deterministically, into the folder given on the command line.
#include <stb_image_write.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<unsigned char> art(1440 * 810 * 3);
  for (int y = 0; y < 810; ++y)
    for (int x = 0; x < 1440; ++x) {
      unsigned char* p = &art[(y * 1440 + x) * 3];
      p[0] = static_cast<unsigned char>(20 + y / 10);
      p[1] = static_cast<unsigned char>(15 + y / 14);
      p[2] = static_cast<unsigned char>(12 + y / 20);
    }
  std::vector<unsigned char> icon(180 * 180 * 4, 255);
  if (!stbi_write_jpg((dir + "/key_art.jpg").c_str(), 1440, 810, 3, art.data(), 90) ||
      !stbi_write_png((dir + "/icon.png").c_str(), 180, 180, 4, icon.data(), 180 * 4)) {
    std::fprintf(stderr, "cannot write the pictures into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

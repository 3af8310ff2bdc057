// Test helpers that build on every platform: the digest of a text, and a fresh folder per test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/temp_dir.h"

namespace vantir::test {

inline std::string sha256_of(std::string_view data) {
  platform::Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.finish_hex();
}

// An empty folder under the system's temporary folder, named after the prefix, this process and
// the running test, so that parallel test processes never share one. Leftovers of an earlier
// run under the same name are removed first.
inline std::filesystem::path fresh_test_folder(std::string_view prefix) {
  const std::filesystem::path folder =
      platform::temp_dir() /
      (std::string(prefix) + "-" + std::to_string(platform::process_id()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

// A fresh_test_folder that is removed again when the test ends, with small file helpers.
class TestFolder {
 public:
  TestFolder() : path_(fresh_test_folder("vantir-files")) {}
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::string& relative, std::string_view data) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return file;
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vantir::test

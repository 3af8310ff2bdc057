// Incremental SHA-256 through the platform's implementation (OpenSSL EVP on Linux, BCrypt on
// Windows); both use the processor's SHA instructions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vantir::platform {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const void* data, size_t size);
  // The digest as 64 lowercase hexadecimal characters; the object is spent afterwards.
  std::string finish_hex();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantir::platform

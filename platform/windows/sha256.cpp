// Incremental SHA-256 on Windows through CNG (BCrypt), which uses the processor's SHA
// instructions when it has them.
#include "platform/sha256.h"

#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdlib>

namespace vantir::platform {

namespace {

constexpr ULONG kDigestSize = 32;

// One algorithm provider for the process: opening it is costly, and a provider may be shared by
// hashes on any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      std::abort();
    }
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // The hash object lives in memory CNG allocates itself (pbHashObject null, Windows 7 and later).
  if (!BCRYPT_SUCCESS(
          ::BCryptCreateHash(sha256_provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  // BCryptHashData takes a ULONG length; feed larger blocks in pieces.
  while (size > 0) {
    const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    ::BCryptHashData(impl_->hash, bytes, piece, 0);
    bytes += piece;
    size -= piece;
  }
}

std::string Sha256::finish_hex() {
  UCHAR digest[kDigestSize] = {};
  ::BCryptFinishHash(impl_->hash, digest, kDigestSize, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(size_t{kDigestSize} * 2, '0');
  for (ULONG i = 0; i < kDigestSize; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace vantir::platform

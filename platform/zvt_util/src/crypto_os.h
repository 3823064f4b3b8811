// Cryptographic primitives behind CAlgorithmUtil: digests, random bytes and AES-256-GCM. The
// POSIX side uses OpenSSL (crypto_os_posix.cpp), Windows its CNG interface (crypto_os_win32.cpp).
// Both give the same bytes for the same input; every function is thread-safe.
#ifndef ZVT_SRC_CRYPTO_OS_H_
#define ZVT_SRC_CRYPTO_OS_H_

#include <cstddef>
#include <memory>
#include <string>

namespace zvt {
namespace os {

enum class DigestKind { kMd5, kSha1, kSha256 };

// An incremental digest. Null from NewDigest when the system cannot provide it.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual bool Update(const void* data, size_t size) = 0;
  // The raw digest; empty on failure. The object is spent afterwards.
  virtual std::string Finish() = 0;
};
std::unique_ptr<Digest> NewDigest(DigestKind kind);

// Fills `out` with `size` bytes from the system's cryptographic random source.
bool RandomBytes(unsigned char* out, size_t size);

constexpr size_t kAes256KeyBytes = 32;

// AES-256-GCM without additional authenticated data. Seal writes `size` bytes of cipher text
// to `out` and the tag to `tag`; Open writes `size` bytes of plain text to `out` and fails when
// the tag does not verify (then `out` must be discarded). `in` and `out` may be null when
// `size` is 0.
bool Aes256GcmSeal(const unsigned char* key, const unsigned char* nonce, size_t nonce_size,
                   const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag,
                   size_t tag_size);
bool Aes256GcmOpen(const unsigned char* key, const unsigned char* nonce, size_t nonce_size,
                   const unsigned char* in, size_t size, const unsigned char* tag, size_t tag_size,
                   unsigned char* out);

// Overwrites `size` bytes at `data` with zeros in a way the compiler does not drop.
void WipeBytes(void* data, size_t size);

}  // namespace os
}  // namespace zvt

#endif  // ZVT_SRC_CRYPTO_OS_H_

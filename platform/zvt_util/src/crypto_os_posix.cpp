// Digests, random bytes and AES-256-GCM on OpenSSL's EVP interface.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

#include "crypto_os.h"

namespace zvt {
namespace os {
namespace {

// The OpenSSL digest for a kind; the pointer is static to OpenSSL and never freed here.
const EVP_MD* DigestFor(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5:
      return EVP_md5();
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kSha256:
      return EVP_sha256();
  }
  // Reached only for a value outside the enumeration; NewDigest then returns null.
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

class EvpDigest final : public Digest {
 public:
  // Takes ownership of `ctx`; MdCtxFree releases it when the digest is destroyed.
  explicit EvpDigest(EVP_MD_CTX* ctx) : ctx_(ctx) {}

  bool Update(const void* data, size_t size) override {
    // A zero-size update succeeds without calling EVP, so `data` may be null then.
    return size == 0 || EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }

  std::string Finish() override {
    // EVP_MAX_MD_SIZE fits any of the three digests; `length` receives the real size, e.g. 16 for
    // MD5 or 32 for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// A GCM context for `key` and `nonce`, for encryption or decryption; null on failure.
CipherCtx StartGcm(bool encrypt, const unsigned char* key, const unsigned char* nonce,
                   size_t nonce_size) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order is required: choose the cipher first, then set the nonce length, and only then load
  // the key and nonce. The INT_MAX check guards the int cast.
  if (!ctx || nonce_size > INT_MAX ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, encrypt) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::unique_ptr<Digest> NewDigest(DigestKind kind) {
  const EVP_MD* md = DigestFor(kind);
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return nullptr;
  // The context is wrapped before initialising, so a failed init frees it through the unique_ptr.
  auto digest = std::make_unique<EvpDigest>(ctx);
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) return nullptr;
  return digest;
}

bool RandomBytes(unsigned char* out, size_t size) {
  // RAND_bytes takes an int count, so sizes above INT_MAX are refused rather than truncated.
  return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
}

bool Aes256GcmSeal(const unsigned char* key, const unsigned char* nonce, size_t nonce_size,
                   const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag,
                   size_t tag_size) {
  // EVP lengths are int; larger sizes are refused before any cast.
  if (size > INT_MAX || tag_size > INT_MAX) return false;
  CipherCtx ctx = StartGcm(true, key, nonce, nonce_size);
  if (!ctx) return false;
  int length = 0;
  // Skipped for an empty message, where `in` and `out` may be null.
  if (size > 0 && EVP_EncryptUpdate(ctx.get(), out, &length, in, static_cast<int>(size)) != 1) {
    return false;
  }
  int final_length = 0;
  unsigned char spare[1];  // GCM writes nothing at the end; the call wants a valid pointer
  // The tag is read only after Final, once GCM has finished the authentication.
  return EVP_EncryptFinal_ex(ctx.get(), size > 0 ? out + length : spare, &final_length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) == 1;
}

bool Aes256GcmOpen(const unsigned char* key, const unsigned char* nonce, size_t nonce_size,
                   const unsigned char* in, size_t size, const unsigned char* tag, size_t tag_size,
                   unsigned char* out) {
  if (size > INT_MAX || tag_size > INT_MAX) return false;
  CipherCtx ctx = StartGcm(false, key, nonce, nonce_size);
  if (!ctx) return false;
  int length = 0;
  // `out` now holds plain text that is not yet verified; it becomes valid only if the Final call
  // below succeeds.
  if (size > 0 && EVP_DecryptUpdate(ctx.get(), out, &length, in, static_cast<int>(size)) != 1) {
    return false;
  }
  // EVP takes the expected tag through a writable pointer; it only reads it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                          const_cast<unsigned char*>(tag)) != 1) {
    return false;
  }
  int final_length = 0;
  unsigned char spare[1];
  // DecryptFinal checks the tag set above and fails on a mismatch.
  return EVP_DecryptFinal_ex(ctx.get(), size > 0 ? out + length : spare, &final_length) == 1;
}

// Zeroing through OPENSSL_cleanse, which the compiler does not drop as a dead store.
void WipeBytes(void* data, size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace os
}  // namespace zvt

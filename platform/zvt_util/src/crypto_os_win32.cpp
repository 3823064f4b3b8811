// Digests, random bytes and AES-256-GCM on Windows' CNG (BCrypt) interface. Algorithm
// providers are opened once per process and shared: CNG allows one provider to create hashes
// and keys on many threads at once. Hash and key objects live in buffers of our own, sized by
// the provider's BCRYPT_OBJECT_LENGTH, as every CNG version accepts.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "crypto_os.h"

namespace zvt {
namespace os {
namespace {

// One provider, opened on first use and kept until the process ends. Null when the system
// has no such algorithm (or, for AES, no GCM chaining mode).
class Provider {
 public:
  Provider(const wchar_t* algorithm, const wchar_t* chaining_mode) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return;
    if (chaining_mode != nullptr) {
      const ULONG mode_bytes = static_cast<ULONG>((wcslen(chaining_mode) + 1) * sizeof(wchar_t));
      if (!BCRYPT_SUCCESS(BCryptSetProperty(
              handle, BCRYPT_CHAINING_MODE,
              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode)), mode_bytes, 0))) {
        BCryptCloseAlgorithmProvider(handle, 0);
        return;
      }
    }
    DWORD object_length = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(handle, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&object_length),
                                          sizeof(object_length), &got, 0))) {
      BCryptCloseAlgorithmProvider(handle, 0);
      return;
    }
    handle_ = handle;
    object_length_ = object_length;
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  // Kept open until the process ends: other static objects may still hash in their
  // destructors.

  BCRYPT_ALG_HANDLE handle() const { return handle_; }
  DWORD object_length() const { return object_length_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
  DWORD object_length_ = 0;
};

const Provider& HashProvider(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5: {
      static const Provider* md5 = new Provider(BCRYPT_MD5_ALGORITHM, nullptr);
      return *md5;
    }
    case DigestKind::kSha1: {
      static const Provider* sha1 = new Provider(BCRYPT_SHA1_ALGORITHM, nullptr);
      return *sha1;
    }
    case DigestKind::kSha256:
      break;
  }
  static const Provider* sha256 = new Provider(BCRYPT_SHA256_ALGORITHM, nullptr);
  return *sha256;
}

const Provider& AesGcmProvider() {
  static const Provider* aes = new Provider(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
  return *aes;
}

class CngDigest final : public Digest {
 public:
  CngDigest() = default;
  CngDigest(const CngDigest&) = delete;
  CngDigest& operator=(const CngDigest&) = delete;
  ~CngDigest() override {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
  }

  bool Open(const Provider& provider) {
    if (provider.handle() == nullptr) return false;
    object_.resize(provider.object_length());
    return BCRYPT_SUCCESS(BCryptCreateHash(provider.handle(), &hash_, object_.data(),
                                           static_cast<ULONG>(object_.size()), nullptr, 0, 0));
  }

  bool Update(const void* data, size_t size) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
      if (!BCRYPT_SUCCESS(BCryptHashData(hash_, const_cast<PUCHAR>(bytes), chunk, 0))) {
        return false;
      }
      bytes += chunk;
      size -= chunk;
    }
    return true;
  }

  std::string Finish() override {
    DWORD length = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(hash_, BCRYPT_HASH_LENGTH,
                                          reinterpret_cast<PUCHAR>(&length), sizeof(length), &got,
                                          0)) ||
        length == 0 || length > 64) {
      return std::string();
    }
    std::string digest(length, '\0');
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(&digest[0]), length, 0))) {
      return std::string();
    }
    return digest;
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  std::vector<UCHAR> object_;
};

// A GCM key for one call; its key object is wiped when it goes.
class GcmKey {
 public:
  explicit GcmKey(const unsigned char* key) {
    const Provider& provider = AesGcmProvider();
    if (provider.handle() == nullptr) return;
    object_.resize(provider.object_length());
    if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(
            provider.handle(), &key_, object_.data(), static_cast<ULONG>(object_.size()),
            const_cast<PUCHAR>(key), static_cast<ULONG>(kAes256KeyBytes), 0))) {
      key_ = nullptr;
    }
  }
  GcmKey(const GcmKey&) = delete;
  GcmKey& operator=(const GcmKey&) = delete;
  ~GcmKey() {
    if (key_ != nullptr) BCryptDestroyKey(key_);
    if (!object_.empty()) SecureZeroMemory(object_.data(), object_.size());
  }

  BCRYPT_KEY_HANDLE handle() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
  std::vector<UCHAR> object_;
};

bool FitsUlong(size_t value) { return value <= ULONG_MAX; }

// The mode information of one GCM call: no additional data, the whole message at once.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO GcmInfo(const unsigned char* nonce, size_t nonce_size,
                                              unsigned char* tag, size_t tag_size) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce);
  info.cbNonce = static_cast<ULONG>(nonce_size);
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(tag_size);
  return info;
}

}  // namespace

std::unique_ptr<Digest> NewDigest(DigestKind kind) {
  auto digest = std::make_unique<CngDigest>();
  if (!digest->Open(HashProvider(kind))) return nullptr;
  return digest;
}

bool RandomBytes(unsigned char* out, size_t size) {
  while (size > 0) {
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out += chunk;
    size -= chunk;
  }
  return true;
}

bool Aes256GcmSeal(const unsigned char* key, const unsigned char* nonce, size_t nonce_size,
                   const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag,
                   size_t tag_size) {
  if (!FitsUlong(size) || !FitsUlong(nonce_size) || !FitsUlong(tag_size)) return false;
  GcmKey gcm_key(key);
  if (gcm_key.handle() == nullptr) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, nonce_size, tag, tag_size);
  ULONG written = 0;
  const NTSTATUS status =
      BCryptEncrypt(gcm_key.handle(), const_cast<PUCHAR>(in), static_cast<ULONG>(size), &info,
                    nullptr, 0, out, static_cast<ULONG>(size), &written, 0);
  return BCRYPT_SUCCESS(status) && written == size;
}

bool Aes256GcmOpen(const unsigned char* key, const unsigned char* nonce, size_t nonce_size,
                   const unsigned char* in, size_t size, const unsigned char* tag, size_t tag_size,
                   unsigned char* out) {
  if (!FitsUlong(size) || !FitsUlong(nonce_size) || !FitsUlong(tag_size)) return false;
  GcmKey gcm_key(key);
  if (gcm_key.handle() == nullptr) return false;
  // CNG reads the expected tag through the info's writable pointer.
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info =
      GcmInfo(nonce, nonce_size, const_cast<unsigned char*>(tag), tag_size);
  ULONG written = 0;
  const NTSTATUS status =
      BCryptDecrypt(gcm_key.handle(), const_cast<PUCHAR>(in), static_cast<ULONG>(size), &info,
                    nullptr, 0, out, static_cast<ULONG>(size), &written, 0);
  // A tag that does not verify answers STATUS_AUTH_TAG_MISMATCH.
  return BCRYPT_SUCCESS(status) && written == size;
}

void WipeBytes(void* data, size_t size) { SecureZeroMemory(data, size); }

}  // namespace os
}  // namespace zvt

#include "zvt/algorithm_util.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "crypto_os.h"

namespace zvt {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// -1 for a character outside the alphabet ('=' included: padding is handled by the caller).
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Null for a mode outside the enumeration.
std::unique_ptr<os::Digest> NewDigestFor(enHashMode mode) {
  switch (mode) {
    case HASH_MD5:
      return os::NewDigest(os::DigestKind::kMd5);
    case HASH_SHA1:
      return os::NewDigest(os::DigestKind::kSha1);
    case HASH_SHA256:
      return os::NewDigest(os::DigestKind::kSha256);
  }
  return nullptr;
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The AES-256 key: SHA-256 of the key text.
bool DeriveAesKey(const std::string& key, unsigned char (&out)[os::kAes256KeyBytes]) {
  if (key.empty()) return false;
  std::string digest = CAlgorithmUtil::GetBufferHash(key, HASH_SHA256);
  if (digest.size() != sizeof(out)) return false;
  std::copy(digest.begin(), digest.end(), out);
  os::WipeBytes(&digest[0], digest.size());
  return true;
}

// Wipes the derived key when it leaves scope, whichever way the cipher call ends.
struct AesKey {
  unsigned char bytes[os::kAes256KeyBytes];
  ~AesKey() { os::WipeBytes(bytes, sizeof(bytes)); }
};

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string CAlgorithmUtil::toHex(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  return text;
}

std::string CAlgorithmUtil::fromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::string();
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::string();
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

std::string CAlgorithmUtil::toBase64(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                     (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                     uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    text.push_back(kBase64Alphabet[(group >> 18) & 63]);
    text.push_back(kBase64Alphabet[(group >> 12) & 63]);
    text.push_back(kBase64Alphabet[(group >> 6) & 63]);
    text.push_back(kBase64Alphabet[group & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  uint32_t group = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
  if (rest == 2) group |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
  text.push_back(kBase64Alphabet[(group >> 18) & 63]);
  text.push_back(kBase64Alphabet[(group >> 12) & 63]);
  text.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=');
  text.push_back('=');
  return text;
}

std::string CAlgorithmUtil::fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::string();
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = 1;
  if (text.size() >= 2 && text[text.size() - 2] == '=') padding = 2;
  const size_t data_chars = text.size() - padding;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  uint32_t accumulator = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    int value = Base64Value(text[i]);
    if (value < 0) return std::string();  // also a '=' before the end
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((accumulator >> bits) & 0xff));
    }
  }
  // The bits left over after the last whole byte are padding and must be zero, so that every
  // byte string has exactly one encoding.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::string();
  return bytes;
}

std::string CAlgorithmUtil::GetBufferHash(const std::string& buffer, enHashMode mode) {
  std::unique_ptr<os::Digest> digest = NewDigestFor(mode);
  if (!digest || !digest->Update(buffer.data(), buffer.size())) return std::string();
  return digest->Finish();
}

std::string CAlgorithmUtil::GetFileHashBySlice_s(const std::string& path, enHashMode mode,
                                                 int64_t slice, uint32_t count) {
  HashThrottle throttle;
  if (count == 0) throttle.core_share = 1.0;
  return GetFileHashThrottled(path, mode, slice, throttle);
}

std::string CAlgorithmUtil::GetFileMD5BySlice_s(const std::string& path, int64_t slice,
                                                uint32_t count) {
  return GetFileHashBySlice_s(path, HASH_MD5, slice, count);
}

std::string CAlgorithmUtil::GetFileHashThrottled(const std::string& path, enHashMode mode,
                                                 int64_t slice, const HashThrottle& throttle) {
  std::unique_ptr<os::Digest> digest = NewDigestFor(mode);
  if (!digest) return std::string();
  if (slice <= 0) slice = kDefaultHashSlice;
  if (slice > kMaxHashSlice) slice = kMaxHashSlice;

  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::string();
  // Our own slice buffer is the only one: stdio buffering would copy every byte once more.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  // `!(share < 1)` also catches NaN: no pause rather than an endless one.
  const bool paced = throttle.core_share < 1.0;
  const double share = paced ? std::max(throttle.core_share, kMinHashCoreShare) : 1.0;
  const double rest_per_work = (1.0 - share) / share;
  auto now_us = [&throttle]() -> int64_t {
    if (throttle.now_us) return throttle.now_us();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto sleep_us = [&throttle](int64_t us) {
    if (throttle.sleep_us) {
      throttle.sleep_us(us);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
  };
  int64_t resumed = paced ? now_us() : 0;  // end of the last pause
  // Totals over the whole file, so that rounding does not drift: the rest earned so far is
  // the work so far times rest_per_work, rounded to the microsecond.
  int64_t worked_us = 0;
  int64_t rested_us = 0;

  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(slice)]);
  for (;;) {
    size_t got = std::fread(buffer.get(), 1, static_cast<size_t>(slice), file.get());
    if (got > 0 && !digest->Update(buffer.get(), got)) return std::string();
    if (got < static_cast<size_t>(slice)) {
      if (std::ferror(file.get())) return std::string();
      break;  // end of file: no pause after the last slice
    }
    if (!paced) continue;
    const int64_t now = now_us();
    worked_us += std::max<int64_t>(now - resumed, 0);
    resumed = now;
    const int64_t pause = std::llround(static_cast<double>(worked_us) * rest_per_work) - rested_us;
    if (pause >= kHashMinPauseUs) {
      sleep_us(pause);
      rested_us += pause;
      // Not measured: a sleep that overran shows as work in the next interval.
      resumed = now + pause;
    }
  }
  return digest->Finish();
}

bool CAlgorithmUtil::xxAesEncrypt(const std::string& key, const std::string& in, std::string& out) {
  out.clear();
  AesKey aes_key;
  if (!DeriveAesKey(key, aes_key.bytes)) return false;
  if (in.size() > static_cast<size_t>(INT32_MAX) - 64) return false;

  std::string sealed(kAesNonceBytes + in.size() + kAesTagBytes, '\0');
  unsigned char* nonce = Bytes(sealed);
  unsigned char* cipher_text = nonce + kAesNonceBytes;
  unsigned char* tag = cipher_text + in.size();
  if (!os::RandomBytes(nonce, kAesNonceBytes) ||
      !os::Aes256GcmSeal(aes_key.bytes, nonce, kAesNonceBytes, Bytes(in), in.size(), cipher_text,
                         tag, kAesTagBytes)) {
    return false;
  }
  out.swap(sealed);
  return true;
}

bool CAlgorithmUtil::xxAesDecrypt(const std::string& key, const std::string& in, std::string& out) {
  out.clear();
  AesKey aes_key;
  if (!DeriveAesKey(key, aes_key.bytes)) return false;
  if (in.size() < kAesNonceBytes + kAesTagBytes) return false;
  if (in.size() > static_cast<size_t>(INT32_MAX)) return false;

  const size_t text_size = in.size() - kAesNonceBytes - kAesTagBytes;
  const unsigned char* nonce = Bytes(in);
  const unsigned char* cipher_text = nonce + kAesNonceBytes;
  const unsigned char* tag = cipher_text + text_size;

  // One spare byte keeps &plain[0] valid for an empty message.
  std::string plain(text_size + 1, '\0');
  if (!os::Aes256GcmOpen(aes_key.bytes, nonce, kAesNonceBytes, cipher_text, text_size, tag,
                         kAesTagBytes, Bytes(plain))) {
    // The tag did not verify: nothing of the plain text leaves this function.
    os::WipeBytes(&plain[0], plain.size());
    return false;
  }
  plain.resize(text_size);
  out.swap(plain);
  return true;
}

}  // namespace zvt

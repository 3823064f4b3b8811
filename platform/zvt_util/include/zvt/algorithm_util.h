// CAlgorithmUtil: encodings (hex, Base64), digests (MD5, SHA-1, SHA-256) of buffers and files,
// and the authenticated cipher behind xxAesEncrypt/xxAesDecrypt.
//
//   std::string digest = zvt::CAlgorithmUtil::GetFileMD5BySlice_s("/tmp/a.bin", 0, 0);
//   if (!digest.empty()) printf("%s\n", zvt::CAlgorithmUtil::toHex(digest).c_str());
//
// Every function is static, keeps no state and may be called from any thread at once.
// Strings are byte strings: any byte value may appear in a binary argument or result.
#ifndef ZVT_ALGORITHM_UTIL_H_
#define ZVT_ALGORITHM_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>

#include "orvane/common_util_service.h"  // zvt::enHashMode: MD5 = 0, SHA-1 = 1, SHA-256 = 2

namespace zvt {

class CAlgorithmUtil {
 public:
  // Bytes to lower-case hexadecimal text, two characters per byte.
  static std::string toHex(const std::string& bytes);
  // Hexadecimal text (either case) to bytes. Empty when the text has an odd length or a
  // character that is not a hex digit.
  static std::string fromHex(const std::string& text);

  // Base64 with the standard alphabet and '=' padding (RFC 4648, section 4), no line breaks.
  static std::string toBase64(const std::string& bytes);
  // Strict decoding: the length must be a multiple of 4, '=' may only close the text (at most
  // two), and no other character (white space included) is accepted; the unused bits of the
  // last group must be zero. Empty on any violation.
  static std::string fromBase64(const std::string& text);

  // The raw digest of `buffer` (16, 20 or 32 bytes). Empty for an unknown mode.
  static std::string GetBufferHash(const std::string& buffer, enHashMode mode);

  // The hashing throttle: hashing a file in the background must not take a core from the
  // host, so it may use at most `core_share` of one core. After each slice the time spent
  // since the last pause (reading and hashing, by the monotonic clock: time waiting for the
  // disk counts as work, so the share is an upper bound of the CPU used) is turned into the
  // rest it earns, work * (1 - core_share) / core_share; once that rest reaches
  // kHashMinPauseUs the reader sleeps it. Over a whole file the pauses add up to the work
  // before its last slice times (1 - core_share) / core_share: at the default share of one
  // half, hashing takes about twice as long as without pauses. A sleep that lasts longer than
  // asked counts as work (the share errs low).
  struct HashThrottle {
    // Share of one core, in (0, 1]; 1 or more means no pause, less than kMinHashCoreShare is
    // taken as kMinHashCoreShare.
    double core_share = kHashCoreShare;
    // Monotonic microseconds; empty: std::chrono::steady_clock. Tests inject both.
    std::function<int64_t()> now_us;
    // Sleeps the given microseconds; empty: std::this_thread::sleep_for.
    std::function<void(int64_t)> sleep_us;
  };

  // The raw digest of the WHOLE file at `path`, read front to back in slices:
  //   slice  bytes per read; <= 0 means kDefaultHashSlice (1 MiB). Larger values are capped
  //          at kMaxHashSlice (64 MiB) so that a caller cannot make us allocate at will.
  //   count  0: no throttle (tools and measurements); any other value: the hashing throttle
  //          at its default share, kHashCoreShare of one core (see HashThrottle). The value
  //          itself no longer sets the pace: every throttled hash keeps the same share.
  // The digest does not depend on slice or count. Empty when the file cannot be opened or a
  // read fails, or for an unknown mode. Blocks for as long as the file takes to read.
  static std::string GetFileHashBySlice_s(const std::string& path, enHashMode mode, int64_t slice,
                                          uint32_t count);
  // GetFileHashBySlice_s with HASH_MD5.
  static std::string GetFileMD5BySlice_s(const std::string& path, int64_t slice, uint32_t count);
  // The loop behind both: the file's digest, paced by `throttle`.
  static std::string GetFileHashThrottled(const std::string& path, enHashMode mode, int64_t slice,
                                          const HashThrottle& throttle);

  // AES-256-GCM. The AES key is SHA-256 of `key` (any non-empty text). `out` receives
  //   nonce (12 random bytes) || ciphertext (as long as `in`) || tag (16 bytes);
  // docs/crypto.md gives the format for other readers. False (and `out` empty) when the key
  // is empty or the cipher fails.
  static bool xxAesEncrypt(const std::string& key, const std::string& in, std::string& out);
  // Reverses xxAesEncrypt. False (and `out` empty) when the key is empty, the input is shorter
  // than 28 bytes, or the tag does not verify: a wrong key, a changed byte or a cut input all
  // fail here, never yield altered plain text.
  static bool xxAesDecrypt(const std::string& key, const std::string& in, std::string& out);

  static constexpr int64_t kDefaultHashSlice = 1 << 20;
  static constexpr int64_t kMaxHashSlice = int64_t{64} << 20;
  static constexpr double kHashCoreShare = 0.5;
  static constexpr double kMinHashCoreShare = 0.01;
  static constexpr int64_t kHashMinPauseUs = 5000;
  static constexpr size_t kAesNonceBytes = 12;
  static constexpr size_t kAesTagBytes = 16;
};

}  // namespace zvt

#endif  // ZVT_ALGORITHM_UTIL_H_

// Frame encoding and decoding for the local IPC transport (see docs/ipc-protocol.md).
//
// Every message on the stream is one frame: a 5-byte header (payload length as a 32-bit
// little-endian unsigned integer, then one kind byte) followed by the payload bytes.
//
//   std::string bytes = zvt::EncodeIpcFrame(zvt::IpcFrameKind::kData, text.data(), text.size());
//
//   zvt::IpcFrameDecoder decoder;
//   decoder.Append(chunk, chunk_len);
//   zvt::IpcFrameView frame;
//   while (decoder.Next(&frame) == zvt::IpcDecodeResult::kFrame) { ... }
//
// Pure computation, no I/O: the same code serves the client, the server and the tests. A
// decoder belongs to one connection and is not thread-safe.
#ifndef ZVT_IPC_FRAME_H_
#define ZVT_IPC_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zvt {

enum class IpcFrameKind : uint8_t {
  kHello = 1,     // client -> server, first frame only: the client name
  kData = 2,      // both directions: one JSON envelope
  kRegister = 3,  // client -> server: one registration request body
};

constexpr size_t kIpcFrameHeaderSize = 5;
// Largest payload either side accepts; a header announcing more ends the connection.
constexpr uint32_t kIpcMaxPayloadSize = 16u * 1024u * 1024u;
// Buffer capacity a decoder keeps between frames; more is freed by ReleaseIdleBuffer.
constexpr size_t kIpcIdleBufferCapacity = size_t{256} * 1024;
// Largest client name a hello may carry.
constexpr size_t kIpcMaxClientNameSize = 1024;

// True for the kind bytes defined above.
bool IsKnownIpcFrameKind(uint8_t kind);

// Writes the header for a payload of `payload_size` bytes into `out`.
void EncodeIpcFrameHeader(IpcFrameKind kind, uint32_t payload_size,
                          uint8_t out[kIpcFrameHeaderSize]);

// Header plus payload in one buffer. The caller keeps payload_size <= kIpcMaxPayloadSize.
std::string EncodeIpcFrame(IpcFrameKind kind, const char* payload, size_t payload_size);

struct IpcFrameView {
  IpcFrameKind kind = IpcFrameKind::kData;
  std::string_view payload;  // points into the decoder; valid until its next Append
};

enum class IpcDecodeResult {
  kFrame,     // one frame was taken off the buffer
  kNeedMore,  // no complete frame buffered yet
  kTooLarge,  // the next header announces more than kIpcMaxPayloadSize bytes
  kBadKind,   // the next header carries an unknown kind byte
};

// Splits a byte stream into frames. After kTooLarge or kBadKind the stream cannot be
// resynchronised: the connection must be closed, and Next keeps returning the same error.
class IpcFrameDecoder {
 public:
  // Buffers `size` bytes. Once a header is buffered, room for its whole frame is reserved at
  // once, so a large frame is not built by repeated doubling.
  void Append(const char* data, size_t size);
  IpcDecodeResult Next(IpcFrameView* frame);
  // Frees the buffer's memory when nothing is buffered and it holds more than
  // kIpcIdleBufferCapacity (after a large frame), so its size does not stay with the
  // connection. Invalidates the last frame's payload; call it once the frames are handled.
  // True when memory was freed.
  bool ReleaseIdleBuffer();
  size_t capacity() const { return buffer_.capacity(); }

  // Bytes received but not yet returned as a frame (a partial frame at end of stream means
  // the peer closed inside a frame).
  size_t buffered() const { return buffer_.size() - read_offset_; }
  // Payload size announced by the header at the front of the buffer, 0 when fewer than
  // kIpcFrameHeaderSize bytes are buffered (used to report violations).
  uint32_t PendingPayloadSize() const;

 private:
  std::string buffer_;
  size_t read_offset_ = 0;  // start of the first byte not yet returned
};

}  // namespace zvt

#endif  // ZVT_IPC_FRAME_H_

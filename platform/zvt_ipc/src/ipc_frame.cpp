// Frame codec of the local IPC transport. Byte order is fixed (little-endian) and written
// byte by byte, so the encoding does not depend on the host.
#include "zvt/ipc_frame.h"

namespace zvt {

namespace {

uint32_t ReadLittleEndian32(const char* bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool IsKnownIpcFrameKind(uint8_t kind) {
  return kind >= static_cast<uint8_t>(IpcFrameKind::kHello) &&
         kind <= static_cast<uint8_t>(IpcFrameKind::kRegister);
}

void EncodeIpcFrameHeader(IpcFrameKind kind, uint32_t payload_size,
                          uint8_t out[kIpcFrameHeaderSize]) {
  out[0] = static_cast<uint8_t>(payload_size & 0xFF);
  out[1] = static_cast<uint8_t>((payload_size >> 8) & 0xFF);
  out[2] = static_cast<uint8_t>((payload_size >> 16) & 0xFF);
  out[3] = static_cast<uint8_t>((payload_size >> 24) & 0xFF);
  out[4] = static_cast<uint8_t>(kind);
}

std::string EncodeIpcFrame(IpcFrameKind kind, const char* payload, size_t payload_size) {
  uint8_t header[kIpcFrameHeaderSize];
  EncodeIpcFrameHeader(kind, static_cast<uint32_t>(payload_size), header);
  std::string frame;
  frame.reserve(kIpcFrameHeaderSize + payload_size);
  frame.append(reinterpret_cast<const char*>(header), kIpcFrameHeaderSize);
  if (payload_size > 0) frame.append(payload, payload_size);
  return frame;
}

void IpcFrameDecoder::Append(const char* data, size_t size) {
  // Drop the consumed front before growing, so a long-lived connection's buffer stays
  // bounded by one frame plus one read.
  if (read_offset_ > 0 && (read_offset_ == buffer_.size() || read_offset_ >= buffer_.size() / 2)) {
    buffer_.erase(0, read_offset_);
    read_offset_ = 0;
  }
  buffer_.append(data, size);
  // Reserve the whole announced frame (headers beyond the limit are refused by Next).
  const uint32_t announced = PendingPayloadSize();
  if (announced > 0 && announced <= kIpcMaxPayloadSize) {
    const size_t needed = read_offset_ + kIpcFrameHeaderSize + announced;
    if (buffer_.capacity() < needed) buffer_.reserve(needed);
  }
}

bool IpcFrameDecoder::ReleaseIdleBuffer() {
  if (buffered() != 0 || buffer_.capacity() <= kIpcIdleBufferCapacity) return false;
  std::string().swap(buffer_);
  read_offset_ = 0;
  return true;
}

uint32_t IpcFrameDecoder::PendingPayloadSize() const {
  if (buffered() < kIpcFrameHeaderSize) return 0;
  return ReadLittleEndian32(buffer_.data() + read_offset_);
}

IpcDecodeResult IpcFrameDecoder::Next(IpcFrameView* frame) {
  if (buffered() < kIpcFrameHeaderSize) return IpcDecodeResult::kNeedMore;
  const char* header = buffer_.data() + read_offset_;
  const uint32_t payload_size = ReadLittleEndian32(header);
  const auto kind = static_cast<uint8_t>(header[4]);
  // Both checks happen on the header alone: an oversized frame is refused before any of
  // its payload has to be buffered.
  if (payload_size > kIpcMaxPayloadSize) return IpcDecodeResult::kTooLarge;
  if (!IsKnownIpcFrameKind(kind)) return IpcDecodeResult::kBadKind;
  if (buffered() - kIpcFrameHeaderSize < payload_size) return IpcDecodeResult::kNeedMore;
  frame->kind = static_cast<IpcFrameKind>(kind);
  frame->payload = std::string_view(header + kIpcFrameHeaderSize, payload_size);
  read_offset_ += kIpcFrameHeaderSize + payload_size;
  return IpcDecodeResult::kFrame;
}

}  // namespace zvt

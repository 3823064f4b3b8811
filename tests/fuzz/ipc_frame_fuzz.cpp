// Fuzz target for the IPC transport's frame decoding, as both ends of a connection run it: a
// byte stream arrives in reads of arbitrary sizes, each read is appended to the connection's
// IpcFrameDecoder and every complete frame is taken off. Input layout:
//   byte 0      bit 0: which end receives: 0 the server, whose loop keeps the buffer between
//               reads; 1 the client, whose loop releases an idle buffer after every read;
//               bit 1: the rest is a list of payloads to encode (below) instead of a stream;
//   byte 1      n, the number of read sizes that follow (0..15);
//   n bytes     the read sizes, used in turn (b + 1 bytes each; 0xFF: all that is left);
//   the rest    the stream, or the payloads: each a kind byte, a length byte and that many
//               bytes (cut short at the end), encoded with EncodeIpcFrame.
// Checked for every input:
//   - the frames and the final result do not depend on how the stream was cut: a decoder fed
//     the whole stream at once gives the same frames and stops the same way;
//   - every frame returned has a known kind, a payload within kIpcMaxPayloadSize and lies in
//     the stream where the header said; buffered() is what was appended minus the frames;
//   - a frame's payload stays intact until the next Append, across further Next calls;
//   - the decoder's buffer stays within a bound set by the largest frame and read, also when
//     the stream is replayed many times on one connection;
//   - payloads encoded by the sender side come back exactly, in order.
// What each end then does with a frame's kind (the hello, data only to the client) is the
// transport's and is covered by its own tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zvt/ipc_frame.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Frame {
  zvt::IpcFrameKind kind;
  std::string payload;
  bool operator==(const Frame& other) const {
    return kind == other.kind && payload == other.payload;
  }
};

struct Outcome {
  std::vector<Frame> frames;
  zvt::IpcDecodeResult last = zvt::IpcDecodeResult::kNeedMore;  // what ended the last round
  size_t buffered = 0;
  bool operator==(const Outcome& other) const {
    // A receive loop stops reading at an error, so what is buffered then depends on the
    // reads; at the end of the stream it does not.
    return frames == other.frames && last == other.last &&
           (last != zvt::IpcDecodeResult::kNeedMore || buffered == other.buffered);
  }
};

uint32_t LittleEndian32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24);
}

// Appends `stream` to `decoder` in reads of the given sizes and takes every frame off after
// each read, as the transport's receive loops do (the client's also releases an idle buffer).
// Stops at the first error.
Outcome Decode(zvt::IpcFrameDecoder& decoder, const std::string& stream,
               const std::vector<size_t>& reads, bool release_idle, size_t* largest_capacity) {
  Outcome outcome;
  size_t offset = 0;
  size_t consumed = 0;  // of this stream, by the frames returned
  const size_t before = decoder.buffered();
  for (size_t round = 0; offset < stream.size(); ++round) {
    size_t size = reads.empty() ? stream.size() : reads[round % reads.size()];
    if (size > stream.size() - offset) size = stream.size() - offset;
    decoder.Append(stream.data() + offset, size);
    offset += size;
    Check(decoder.buffered() == before + offset - consumed);
    // Views into the decoder taken during this round, with the bytes they must still show.
    std::vector<std::pair<std::string_view, size_t>> views;
    for (;;) {
      zvt::IpcFrameView frame;
      const zvt::IpcDecodeResult result = decoder.Next(&frame);
      outcome.last = result;
      if (result != zvt::IpcDecodeResult::kFrame) {
        if (result == zvt::IpcDecodeResult::kNeedMore) {
          Check(decoder.buffered() < zvt::kIpcFrameHeaderSize ||
                decoder.buffered() - zvt::kIpcFrameHeaderSize < decoder.PendingPayloadSize());
        } else if (result == zvt::IpcDecodeResult::kTooLarge) {
          Check(decoder.PendingPayloadSize() > zvt::kIpcMaxPayloadSize);
        }
        break;
      }
      Check(zvt::IsKnownIpcFrameKind(static_cast<uint8_t>(frame.kind)));
      Check(frame.payload.size() <= zvt::kIpcMaxPayloadSize);
      consumed += zvt::kIpcFrameHeaderSize + frame.payload.size();
      Check(decoder.buffered() == before + offset - consumed);
      outcome.frames.push_back(Frame{frame.kind, std::string(frame.payload)});
      views.emplace_back(frame.payload, outcome.frames.size() - 1);
    }
    for (const auto& view : views) {
      Check(view.first == outcome.frames[view.second].payload);
    }
    if (largest_capacity != nullptr && decoder.capacity() > *largest_capacity) {
      *largest_capacity = decoder.capacity();
    }
    if (outcome.last != zvt::IpcDecodeResult::kNeedMore) break;
    if (release_idle && decoder.ReleaseIdleBuffer()) {
      Check(decoder.buffered() == 0 && decoder.capacity() <= zvt::kIpcIdleBufferCapacity);
    }
  }
  outcome.buffered = decoder.buffered();
  return outcome;
}

// The frames the header walk over the whole stream finds, read straight from the bytes.
void CheckAgainstStream(const Outcome& outcome, const std::string& stream) {
  size_t at = 0;
  for (const Frame& frame : outcome.frames) {
    Check(stream.size() - at >= zvt::kIpcFrameHeaderSize);
    Check(LittleEndian32(stream, at) == frame.payload.size());
    Check(static_cast<uint8_t>(stream[at + 4]) == static_cast<uint8_t>(frame.kind));
    Check(stream.compare(at + zvt::kIpcFrameHeaderSize, frame.payload.size(), frame.payload) == 0);
    at += zvt::kIpcFrameHeaderSize + frame.payload.size();
  }
  Check(outcome.buffered <= stream.size() - at);
  if (outcome.last == zvt::IpcDecodeResult::kNeedMore) {
    Check(outcome.buffered == stream.size() - at);
    const size_t left = stream.size() - at;
    Check(left < zvt::kIpcFrameHeaderSize ||
          left - zvt::kIpcFrameHeaderSize < LittleEndian32(stream, at));
  } else if (outcome.last == zvt::IpcDecodeResult::kTooLarge) {
    Check(LittleEndian32(stream, at) > zvt::kIpcMaxPayloadSize);
  } else {
    Check(outcome.last == zvt::IpcDecodeResult::kBadKind);
    Check(!zvt::IsKnownIpcFrameKind(static_cast<uint8_t>(stream[at + 4])));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool client_side = (data[0] & 1) != 0;
  const bool encode = (data[0] & 2) != 0;
  size_t at = 1;
  const size_t read_count = data[at++] % 16;
  std::vector<size_t> reads;
  for (size_t i = 0; i < read_count && at < size; ++i, ++at) {
    reads.push_back(data[at] == 0xFF ? static_cast<size_t>(-1) : size_t{data[at]} + 1);
  }

  std::string stream;
  std::vector<Frame> sent;
  if (encode) {
    // The sender's side: every payload through the encoder, as the client and server write.
    while (at + 2 <= size) {
      const uint8_t kind_byte = static_cast<uint8_t>(data[at] % 3 + 1);
      size_t length = data[at + 1];
      at += 2;
      if (length > size - at) length = size - at;
      const auto kind = static_cast<zvt::IpcFrameKind>(kind_byte);
      const char* payload = reinterpret_cast<const char*>(data + at);
      const std::string frame = zvt::EncodeIpcFrame(kind, payload, length);
      uint8_t header[zvt::kIpcFrameHeaderSize];
      zvt::EncodeIpcFrameHeader(kind, static_cast<uint32_t>(length), header);
      Check(frame.size() == zvt::kIpcFrameHeaderSize + length &&
            frame.compare(0, zvt::kIpcFrameHeaderSize, reinterpret_cast<const char*>(header),
                          zvt::kIpcFrameHeaderSize) == 0);
      stream += frame;
      sent.push_back(Frame{kind, std::string(payload, length)});
      at += length;
    }
  } else {
    stream.assign(reinterpret_cast<const char*>(data + at), size - at);
  }

  zvt::IpcFrameDecoder chunked;
  size_t largest_capacity = 0;
  const Outcome outcome = Decode(chunked, stream, reads, client_side, &largest_capacity);
  zvt::IpcFrameDecoder whole;
  Check(Decode(whole, stream, {}, client_side, nullptr) == outcome);
  CheckAgainstStream(outcome, stream);
  if (encode) {
    Check(outcome.frames == sent);
    Check(outcome.last == zvt::IpcDecodeResult::kNeedMore && outcome.buffered == 0);
  }

  // The buffer holds at most about one frame plus one read, whatever came before: the
  // consumed front is dropped. A stream that ends on a frame boundary is replayed on the same
  // connection, and the buffer must not grow with the number of rounds.
  if (outcome.last != zvt::IpcDecodeResult::kNeedMore || outcome.buffered != 0) return 0;
  size_t largest_frame = 0;
  for (const Frame& frame : outcome.frames) {
    if (frame.payload.size() > largest_frame) largest_frame = frame.payload.size();
  }
  const size_t bound = 8 * (stream.size() + zvt::kIpcFrameHeaderSize + largest_frame) + 64;
  Check(largest_capacity <= bound);
  for (int round = 0; round < 16; ++round) {
    const Outcome again = Decode(chunked, stream, reads, client_side, &largest_capacity);
    Check(again.frames == outcome.frames && again.last == outcome.last && again.buffered == 0);
  }
  Check(largest_capacity <= bound);
  return 0;
}

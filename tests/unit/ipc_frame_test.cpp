// The frame codec: header layout on the wire and the decoder's answers for whole, partial,
// oversized, empty and malformed input.
#include "zvt/ipc_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zvt {
namespace {

// Builds the 5-byte header by hand, independently of the encoder, so that the tests pin down the
// wire layout. Length comes first, low byte first, then the kind byte; for example, size 3 with
// kind 2 gives 03 00 00 00 02.
std::string Header(uint32_t size, uint8_t kind) {
  return std::string{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                     static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24),
                     static_cast<char>(kind)};
}

TEST(IpcFrameTest, HeaderIsLittleEndianLengthThenKind) {
  uint8_t header[kIpcFrameHeaderSize];
  // The expected bytes show that the length 0x01020304 goes out reversed as 04 03 02 01 and that
  // kRegister is kind 3; the next check shows kHello is kind 1.
  EncodeIpcFrameHeader(IpcFrameKind::kRegister, 0x01020304u, header);
  EXPECT_EQ(std::vector<uint8_t>(header, header + kIpcFrameHeaderSize),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x03}));
  EXPECT_EQ(EncodeIpcFrame(IpcFrameKind::kHello, "ab", 2), Header(2, 1) + "ab");
}

struct DecodeCase {
  const char* name;
  std::string input;
  std::vector<IpcDecodeResult> results;  // successive answers of Next
  std::vector<std::string> payloads;     // one per kFrame, in order
  // Bytes still held after the listed Next calls. A truncated or refused frame is kept, not
  // dropped: "truncated payload" holds 5 header bytes plus "abcd", which is 9, and "kind zero"
  // holds 5 plus 1, which is 6.
  size_t left_buffered;
};

TEST(IpcFrameTest, DecodesTable) {
  const std::vector<DecodeCase> cases = {
      {"normal",
       Header(3, 2) + "abc",
       {IpcDecodeResult::kFrame, IpcDecodeResult::kNeedMore},
       {"abc"},
       0},
      {"zero length", Header(0, 2), {IpcDecodeResult::kFrame, IpcDecodeResult::kNeedMore}, {""}, 0},
      {"two frames",
       Header(1, 1) + "x" + Header(2, 3) + "yz",
       {IpcDecodeResult::kFrame, IpcDecodeResult::kFrame, IpcDecodeResult::kNeedMore},
       {"x", "yz"},
       0},
      {"truncated header", Header(3, 2).substr(0, 4), {IpcDecodeResult::kNeedMore}, {}, 4},
      {"truncated payload", Header(10, 2) + "abcd", {IpcDecodeResult::kNeedMore}, {}, 9},
      {"frame then partial",
       Header(1, 2) + "a" + Header(5, 2) + "b",
       {IpcDecodeResult::kFrame, IpcDecodeResult::kNeedMore},
       {"a"},
       6},
      {"largest allowed, payload pending",
       Header(kIpcMaxPayloadSize, 2),
       {IpcDecodeResult::kNeedMore},
       {},
       5},
      {"oversized, refused on the header alone",
       Header(kIpcMaxPayloadSize + 1, 2),
       {IpcDecodeResult::kTooLarge, IpcDecodeResult::kTooLarge},
       {},
       5},
      {"oversized after a good frame",
       Header(0, 2) + Header(0xFFFFFFFFu, 2),
       {IpcDecodeResult::kFrame, IpcDecodeResult::kTooLarge},
       {""},
       5},
      {"kind zero", Header(1, 0) + "a", {IpcDecodeResult::kBadKind}, {}, 6},
      {"kind four", Header(1, 4) + "a", {IpcDecodeResult::kBadKind}, {}, 6},
  };
  // In the oversized cases, kTooLarge comes back on each call without consuming the header. Kinds
  // 0 and 4 are refused, which brackets the accepted kinds at 1 to 3.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    IpcFrameDecoder decoder;
    decoder.Append(c.input.data(), c.input.size());
    std::vector<std::string> payloads;
    // Next is called exactly as often as answers are listed. ASSERT_EQ ends the whole test at the
    // first wrong answer, so later cases don't run on a decoder in an unexpected state.
    for (IpcDecodeResult expected : c.results) {
      IpcFrameView frame;
      ASSERT_EQ(decoder.Next(&frame), expected);
      // Each payload is copied out as soon as its frame is returned, before the next call to Next.
      if (expected == IpcDecodeResult::kFrame) payloads.emplace_back(frame.payload);
    }
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_EQ(decoder.buffered(), c.left_buffered);
  }
}

TEST(IpcFrameTest, ReportsAnnouncedSizeOfPendingFrame) {
  IpcFrameDecoder decoder;
  const std::string header = Header(kIpcMaxPayloadSize + 7, 2);
  decoder.Append(header.data(), 4);
  // With 4 of the 5 header bytes in, no size is known yet, so the decoder reports 0.
  EXPECT_EQ(decoder.PendingPayloadSize(), 0u);
  decoder.Append(header.data() + 4, 1);
  // Once the kind byte arrives, the announced size is reported even though it is above
  // kIpcMaxPayloadSize.
  EXPECT_EQ(decoder.PendingPayloadSize(), kIpcMaxPayloadSize + 7);
}

// Byte-at-a-time delivery and interleaved reads exercise the buffer compaction in Append:
// every frame must come out whole and in order however the stream is cut.
TEST(IpcFrameTest, ReassemblesFramesFromAnySplit) {
  std::string stream;
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    // Lengths cycle through 0 to 299, for example i = 9 gives 333 % 300 = 33. The appended index
    // makes every payload distinct, and kinds alternate: even i is kRegister, odd i is kData.
    std::string payload(static_cast<size_t>((i * 37) % 300), static_cast<char>('a' + i % 26));
    payload += std::to_string(i);
    stream += EncodeIpcFrame(i % 2 ? IpcFrameKind::kData : IpcFrameKind::kRegister, payload.data(),
                             payload.size());
    sent.push_back(payload);
  }
  // Chunks of 1 and 4 cut inside headers, 7 cuts at odd offsets, and 1000 delivers several frames
  // per Append.
  for (size_t chunk : {size_t{1}, size_t{4}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE(chunk);
    IpcFrameDecoder decoder;
    std::vector<std::string> received;
    for (size_t offset = 0; offset < stream.size(); offset += chunk) {
      decoder.Append(stream.data() + offset, std::min(chunk, stream.size() - offset));
      IpcFrameView frame;
      // All complete frames are drained after each Append, so frames are taken while a partial one
      // follows in the buffer.
      while (decoder.Next(&frame) == IpcDecodeResult::kFrame) {
        EXPECT_EQ(frame.kind, received.size() % 2 ? IpcFrameKind::kData : IpcFrameKind::kRegister);
        received.emplace_back(frame.payload);
      }
    }
    EXPECT_EQ(received, sent);
    // Once every frame has been taken, no bytes remain.
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

// A large frame is buffered in room reserved once from its header, and that room is given
// back once the frame has been taken, but never while bytes of a next frame wait.
TEST(IpcFrameTest, LargeFrameBufferIsReservedOnceAndReleasedWhenIdle) {
  // A payload of 1 MiB arrives in 64 KiB chunks, which is 16 Appends after the header.
  constexpr size_t kLarge = size_t{1} << 20;
  constexpr size_t kChunk = 64 * 1024;
  struct Case {
    const char* name;
    size_t payload;
    std::string after;  // bytes that follow the frame in the stream
    bool released;
  };
  // In the second case, the two trailing bytes are the start of a next header, so the buffer is
  // not idle. The small frame never reaches the large-frame path, so nothing is released.
  const Case cases[] = {
      {"large frame, nothing after it", kLarge, "", true},
      {"large frame, part of the next one after it", kLarge, std::string("\x02\x00", 2), false},
      {"small frame", 100, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream =
        EncodeIpcFrame(IpcFrameKind::kData, std::string(c.payload, 'p').data(), c.payload) +
        c.after;
    IpcFrameDecoder decoder;
    // Only the header is fed first, so capacity can be checked before any payload arrives.
    decoder.Append(stream.data(), kIpcFrameHeaderSize);
    if (c.payload >= kLarge) {
      EXPECT_GE(decoder.capacity(), kIpcFrameHeaderSize + c.payload)
          << "the whole frame is reserved as soon as its header is in";
    }
    const size_t reserved = decoder.capacity();
    for (size_t offset = kIpcFrameHeaderSize; offset < stream.size(); offset += kChunk) {
      decoder.Append(stream.data() + offset, std::min(kChunk, stream.size() - offset));
    }
    // Only checked when nothing follows the frame, since trailing bytes could legitimately need
    // more room.
    if (c.payload >= kLarge && c.after.empty()) {
      EXPECT_EQ(decoder.capacity(), reserved) << "no regrowth";
    }
    IpcFrameView frame;
    ASSERT_EQ(decoder.Next(&frame), IpcDecodeResult::kFrame);
    EXPECT_EQ(frame.payload.size(), c.payload);

    // The return value tells whether room was given back.
    EXPECT_EQ(decoder.ReleaseIdleBuffer(), c.released);
    if (c.released) {
      EXPECT_LE(decoder.capacity(), kIpcIdleBufferCapacity);
    }
    // Trailing bytes survive both the frame being taken and the release call: 2 in the second
    // case, 0 in the others.
    EXPECT_EQ(decoder.buffered(), c.after.size());
  }
}

}  // namespace
}  // namespace zvt

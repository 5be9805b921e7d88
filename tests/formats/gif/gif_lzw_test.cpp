// The LZW codec on its own: round trips at every depth, and hand-packed code
// streams for the edges of the string table.
#include <gtest/gtest.h>

#include <random>

#include "formats/gif/gif_lzw.h"
#include "formats/gif/gif_test_support.h"
#include "image/stream.h"

namespace lumastamp::formats::gif::testing {
namespace {

// Draws each new value from a generator seeded with `seed` and masks it to `bits` bits, so every
// case gets the same data on each run; only positions that are multiples of `runLength` draw, and
// the rest copy the value before them (runLength 3 gives v0 v0 v0 v3 v3 v3 ...).
std::vector<std::uint8_t> RandomIndices(std::size_t n, int bits, unsigned seed, int runLength = 1) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = i % std::size_t(runLength) == 0 ? std::uint8_t(random() & ((1u << bits) - 1)) : v[i - 1];
  return v;
}

// What one decode leaves behind: the status, the whole index buffer and how far the stream was
// read.
struct Decoded {
  LzwStatus status;
  std::vector<std::uint8_t> indices;
  std::int64_t position;
};

// Pre-fills the buffer with `fill` so any pixel the decoder never wrote shows as 0xEE; note that
// DecodeGifLzw takes height before width.
Decoded Decode(const std::vector<std::uint8_t>& data, int width, int height, bool interlaced = false,
               std::uint8_t fill = 0xEE) {
  image::MemoryStream stream(data);
  Decoded d;
  d.indices.assign(std::size_t(width) * std::size_t(height), fill);
  d.status = DecodeGifLzw(stream, height, width, d.indices.data(), interlaced);
  d.position = stream.Position();
  return d;
}

struct RoundTripCase {
  int bits, width, height;
  bool interlaced;
  int runLength;  // 1: noise, larger: long repeats that build long strings
};

// Encodes seeded indices, checks the sub-block layout of the output, then decodes it and expects
// the same indices with the whole stream consumed.
TEST(GifLzwTest, EncoderOutputDecodesToTheSameIndices) {
  const RoundTripCase cases[] = {
      {1, 1, 1, false, 1},   {1, 9, 3, false, 1},    {2, 17, 5, true, 1},   {3, 64, 64, false, 3},
      {4, 333, 97, true, 1}, {5, 100, 100, false, 7}, {7, 50, 1, true, 1},  {8, 640, 480, false, 1},
      {8, 640, 480, true, 50}, {8, 3000, 1, false, 1000}, {6, 1, 300, true, 1},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                 (c.interlaced ? " interlaced" : ""));
    // The width doubles as the seed, so each case has its own fixed data.
    const auto indices = RandomIndices(std::size_t(c.width) * std::size_t(c.height), c.bits, unsigned(c.width), c.runLength);
    image::MemoryStream out;
    EncodeGifLzw(out, c.height, c.width, c.bits, indices.data(), c.interlaced);
    const std::vector<std::uint8_t>& data = out.Bytes();
    ASSERT_GE(data.size(), 3u);
    // One-bit data is still written with code size 2.
    EXPECT_EQ(data[0], std::max(c.bits, 2)) << "minimum code size";
    // Sub-blocks of 254 bytes except the last, then the terminator.
    std::size_t at = 1;
    // Walks the length-prefixed sub-blocks until `at` lands on a zero length byte; ASSERT_LT stops
    // the walk from reading past the end.
    while (data[at] != 0) {
      const std::size_t length = data[at];
      at += 1 + length;
      ASSERT_LT(at, data.size());
      // A block followed by another block must be full at 254 bytes; only the last block may be
      // shorter.
      if (data[at] != 0) {
        EXPECT_EQ(length, 254u);
      }
    }
    EXPECT_EQ(at + 1, data.size()) << "nothing after the terminator";
    const Decoded d = Decode(data, c.width, c.height, c.interlaced);
    EXPECT_EQ(d.status, LzwStatus::kOk);
    // The decoder must stop exactly after the terminator byte, not before it.
    EXPECT_EQ(d.position, std::int64_t(data.size()));
    EXPECT_EQ(d.indices, indices);
  }
}

// With code size 2 the clear code is 1 << 2 = 4. Byte 1 is the sub-block length, so the low three
// bits of byte 2 hold the first code.
TEST(GifLzwTest, OneBitEncodingStartsWithCodeSizeTwoAndClearCodeFour) {
  const std::vector<std::uint8_t> indices = {1, 0, 1};
  image::MemoryStream out;
  EncodeGifLzw(out, 1, 3, 1, indices.data(), false);
  ASSERT_GE(out.Bytes().size(), 3u);
  EXPECT_EQ(out.Bytes()[0], 2);
  EXPECT_EQ(out.Bytes()[2] & 0x07, 4) << "first 3-bit code is the clear code";
}

// Codes 0 repeated after a clear, each with the width the decoder expects,
// until the table holds 4096 entries.
std::vector<Code> FillTable(int& pixels) {
  // Mirrors the decoder's table: 4 is clear and 5 is end, and the first code after a clear adds
  // nothing, so entries start at 6. Every later code 0 adds one entry and emits one pixel, and the
  // width grows once nextFree reaches 1 << width (nextFree 8 switches to 4 bits), up to 12. The
  // loop adds 4090 codes, so pixels ends at 4091.
  std::vector<Code> codes = {{4, 3}, {0, 3}};
  int width = 3, nextFree = 6;
  pixels = 1;
  while (nextFree < 4096) {
    codes.push_back({0, width});
    ++pixels;
    ++nextFree;
    if (nextFree >= (1 << width) && width < 12) ++width;
  }
  return codes;
}

// A data code that follows a full table must be refused with kTableFull; a clear at 12 bits must
// drop back to 3-bit codes and decode on.
TEST(GifLzwTest, FullTableMustBeFollowedByClear) {
  int pixels = 0;
  std::vector<Code> codes = FillTable(pixels);
  {
    std::vector<Code> withoutClear = codes;
    withoutClear.push_back({0, 12});
    withoutClear.push_back({5, 12});
    const Decoded d = Decode(PackCodes(2, withoutClear), pixels + 1, 1);
    EXPECT_EQ(d.status, LzwStatus::kTableFull);
    EXPECT_EQ(d.position, 0) << "a failed decode leaves the stream at the code size byte";
  }
  codes.push_back({4, 12});  // clear, at the full width
  codes.push_back({1, 3});   // back to m + 1 bits
  codes.push_back({1, 3});
  codes.push_back({5, 3});
  // The buffer has room for two more pixels: the two 1s decoded after the clear.
  const Decoded d = Decode(PackCodes(2, codes), pixels + 2, 1);
  EXPECT_EQ(d.status, LzwStatus::kOk);
  EXPECT_EQ(d.indices[std::size_t(pixels) - 1], 0);
  EXPECT_EQ(d.indices[std::size_t(pixels)], 1);
  EXPECT_EQ(d.indices[std::size_t(pixels) + 1], 1);
}

// Each case packs its codes by hand and compares the whole buffer, 0xEE included, so both the
// pixels written and the pixels left alone are checked. Any failing case must leave the stream at
// position 0.
TEST(GifLzwTest, HandPackedCodeStreams) {
  struct Case {
    const char* name;
    int minCodeSize;
    std::vector<Code> codes;
    int width, height;
    bool interlaced;
    LzwStatus status;
    std::vector<std::uint8_t> indices;  // expected buffer (0xEE = untouched)
  };
  const Case cases[] = {
      {"plain", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 3}}, 3, 1, false, LzwStatus::kOk, {1, 2, 3}},
      // Code 6 is the entry being defined: 1 followed by its own first byte.
      {"code equal to the next entry", 2, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, 3, 1, false, LzwStatus::kOk, {1, 1, 1}},
      {"code past the table", 2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}, 3, 1, false, LzwStatus::kCodePastTable,
       {1, 0xEE, 0xEE}},
      // The zero bits that pad the last byte read as code 0, like data past the end.
      {"data ends without an end code", 2, {{4, 3}, {1, 3}, {2, 3}}, 5, 1, false, LzwStatus::kOk, {1, 2, 0, 0, 0xEE}},
      {"no clear code at the start", 2, {{3, 3}, {2, 3}, {5, 3}}, 2, 1, false, LzwStatus::kOk, {3, 2}},
      {"first code after a clear past the table reads as 0", 2, {{4, 3}, {7, 3}, {5, 3}}, 1, 1, false,
       LzwStatus::kOk, {0}},
      {"end right after clear with data left", 2, {{4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}},
       2, 1, false, LzwStatus::kEndAfterClear, {0xEE, 0xEE}},
      {"repeated clear codes", 2, {{4, 3}, {4, 3}, {4, 3}, {2, 3}, {5, 3}}, 1, 1, false, LzwStatus::kOk, {2}},
      // Two rows of one pixel, interlaced: pass 0 stores row 0, pass 2 row 1
      // (no row 4 exists); the third pixel has no row left and is dropped.
      {"interlaced, excess dropped", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 3}}, 1, 2, true, LzwStatus::kOk, {1, 2}},
      // One row interlaced: everything goes to row 0.
      {"interlaced single row", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 3}}, 3, 1, true, LzwStatus::kOk, {1, 2, 3}},
      {"excess pixels not stored", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 3}}, 2, 1, false, LzwStatus::kOk, {1, 2}},
      {"code size 1", 1, {{2, 2}, {1, 2}, {3, 2}}, 1, 1, false, LzwStatus::kBadCodeSize, {0xEE}},
      {"code size 10", 10, {{1024, 11}, {1, 11}, {1025, 11}}, 1, 1, false, LzwStatus::kBadCodeSize, {0xEE}},
      {"code size 12", 12, {{4096, 13}}, 1, 1, false, LzwStatus::kBadCodeSize, {0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(PackCodes(c.minCodeSize, c.codes), c.width, c.height, c.interlaced);
    // Compared as ints so a mismatch prints numbers, with the decoder's own text for the status it
    // got.
    EXPECT_EQ(int(d.status), int(c.status)) << LzwStatusText(d.status);
    EXPECT_EQ(d.indices, c.indices);
    if (c.status != LzwStatus::kOk) {
      EXPECT_EQ(d.position, 0);
    }
  }
}

// Encodes 8 one-pixel rows interlaced, then decodes the same bytes as one plain row of 8. That
// shows the order in which the encoder sent the rows: 0 4 2 6 1 3 5 7, holding values 0 0 2 2 1 3
// 1 3.
TEST(GifLzwTest, InterlacedDataIsStoredInPassOrder) {
  // Rows 0..7 hold 0, 1, 2, 3, 0, 1, 2, 3; passes store rows 0 4 2 6 1 3 5 7.
  const std::vector<std::uint8_t> rows = {0, 1, 2, 3, 0, 1, 2, 3};
  image::MemoryStream out;
  EncodeGifLzw(out, 8, 1, 2, rows.data(), true);
  std::vector<std::uint8_t> stored(8);
  image::MemoryStream in(out.Bytes());
  ASSERT_EQ(DecodeGifLzw(in, 1, 8, stored.data(), false), LzwStatus::kOk);
  EXPECT_EQ(stored, (std::vector<std::uint8_t>{0, 0, 2, 2, 1, 3, 1, 3}));
}

// Code size 2 followed at once by the terminator: no code at all, so the result is kNoData and
// nothing is written.
TEST(GifLzwTest, EmptyDataLeavesTheBufferUntouched) {
  const std::vector<std::uint8_t> data = {2, 0};
  const Decoded d = Decode(data, 2, 1);
  EXPECT_EQ(d.status, LzwStatus::kNoData);
  EXPECT_EQ(d.indices, (std::vector<std::uint8_t>{0xEE, 0xEE}));
}

}  // namespace
}  // namespace lumastamp::formats::gif::testing

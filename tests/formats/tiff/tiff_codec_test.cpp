// The LZW and fax codecs on their own: hand-made code streams for the cases
// that differ between decoders, and round trips for everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "formats/tiff/fax.h"
#include "formats/tiff/tiff_layout.h"
#include "formats/tiff/tiff_lzw.h"
#include "image/stream.h"

namespace lumastamp::formats::tiff {
namespace {

using State = std::unique_ptr<image::IOParams::TiffCodecState>;

// Codes packed most significant bit first at a fixed width.
std::vector<std::uint8_t> PackCodes(const std::vector<int>& codes, int width = 9) {
  std::vector<std::uint8_t> out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (int code : codes) {
    acc = (acc << width) | std::uint64_t(code);
    bits += width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
    }
  }
  if (bits > 0) out.push_back(std::uint8_t(acc << (8 - bits)));
  return out;
}

std::string DecodeOneRow(const std::vector<std::uint8_t>& data, int rowLength, int fillOrder = 1) {
  State state;
  const std::uint8_t* row = TiffLzwDecompress(data.data(), data.size(), rowLength, state, fillOrder);
  std::string text = row ? std::string(reinterpret_cast<const char*>(row), std::size_t(rowLength)) : "<error>";
  TiffLzwDecompress(nullptr, 0, 0, state, fillOrder);
  return text;
}

TEST(TiffLzw, HandMadeCodeStreams) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    int rowLength;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Without a leading Clear the first code adds no entry, so 258 is "AB".
      {"no leading clear", {65, 66, 258, kLzwEnd}, 4, "ABAB"},
      {"clear then end gives an empty row", {kLzwClear, kLzwEnd}, 3, std::string(3, '\0')},
      // A code equal to the next free one: previous string plus its first byte.
      {"repeated string", {kLzwClear, 65, 258, kLzwEnd}, 3, "AAA"},
      {"code beyond the table", {kLzwClear, 65, 300, kLzwEnd}, 3, "<error>"},
      {"code after clear refers to nothing", {kLzwClear, 259, kLzwEnd}, 3, "<error>"},
      {"data ends without End", {kLzwClear, 65, 66}, 4, std::string("AB") + std::string(2, '\0')},
      // Two Clears in a row reset the table twice; nothing is written for them.
      {"clear after clear", {kLzwClear, kLzwClear, 65, 66, 258, kLzwEnd}, 4, "ABAB"},
      {"clear after clear then end", {kLzwClear, kLzwClear, kLzwEnd}, 2, std::string(2, '\0')},
      {"next free code right after clear", {kLzwClear, kLzwClear, 258, kLzwEnd}, 2, "<error>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeOneRow(PackCodes(c.codes), c.rowLength), c.expected) << c.name;
}

std::vector<std::uint8_t> EncodeRows(const std::vector<std::vector<std::uint8_t>>& rows) {
  image::MemoryStream out;
  State state;
  for (const auto& row : rows) TiffLzwCompress(row.data(), row.size(), out, state);
  TiffLzwCompress(nullptr, 0, out, state);
  return out.TakeBytes();
}

TEST(TiffLzw, RoundTripsRowsThroughTableResets) {
  std::mt19937 random(7);
  std::vector<std::vector<std::uint8_t>> rows;
  rows.push_back(std::vector<std::uint8_t>(10000, 0x5A));  // width reaches 12 quickly on long strings
  for (int r = 0; r < 6; ++r) {
    std::vector<std::uint8_t> row(9000);
    for (auto& b : row) b = std::uint8_t(random() % (r < 3 ? 4 : 256));  // random bytes force Clear codes
    rows.push_back(row);
  }
  const std::vector<std::uint8_t> data = EncodeRows(rows);
  // Strips start with Clear (9 bits of 256).
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ((data[0] << 1) | (data[1] >> 7), kLzwClear);

  for (int fillOrder : {1, 2}) {
    std::vector<std::uint8_t> stored = data;
    if (fillOrder == 2)
      for (auto& b : stored) b = detail::kBitReverse[b];
    // Rows of one length per strip: decode the first row alone, then the rest.
    State state;
    const std::uint8_t* first = TiffLzwDecompress(stored.data(), stored.size(), 10000, state, fillOrder);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(first, first + 10000), rows[0]) << "fill order " << fillOrder;
    TiffLzwDecompress(nullptr, 0, 0, state, fillOrder);
  }
  std::vector<std::uint8_t> equalRows;
  for (std::size_t r = 1; r < rows.size(); ++r) equalRows.insert(equalRows.end(), rows[r].begin(), rows[r].end());
  const std::vector<std::uint8_t> data2 = EncodeRows({equalRows});
  State state;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::uint8_t* row = TiffLzwDecompress(data2.data(), data2.size(), 9000, state, 1);
    ASSERT_NE(row, nullptr) << "row " << r;
    EXPECT_EQ(std::vector<std::uint8_t>(row, row + 9000), rows[r]) << "row " << r;
  }
  TiffLzwDecompress(nullptr, 0, 0, state, 1);
}

// A strip of megabytes: the decoder lets go of output it no longer needs as
// rows go out, and callers may work on each row in place (undoing a
// predictor) without changing what later rows decode to.
TEST(TiffLzw, LongStripRowsSurviveCallersWritingIntoThem) {
  std::mt19937 random(11);
  constexpr std::size_t kRowLength = 9000, kRows = 400;
  std::vector<std::uint8_t> strip(kRowLength * kRows);
  for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = std::uint8_t(i / 7 % 5 == 0 ? random() : i / 3 % 16);
  const std::vector<std::uint8_t> data = EncodeRows({strip});
  State state;
  for (std::size_t r = 0; r < kRows; ++r) {
    auto* row = const_cast<std::uint8_t*>(TiffLzwDecompress(data.data(), data.size(), int(kRowLength), state, 1));
    ASSERT_NE(row, nullptr) << "row " << r;
    ASSERT_TRUE(std::equal(row, row + kRowLength, strip.begin() + std::ptrdiff_t(r * kRowLength))) << "row " << r;
    std::fill(row, row + kRowLength, 0xEE);
  }
  const std::uint8_t* after = TiffLzwDecompress(data.data(), data.size(), int(kRowLength), state, 1);
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(std::all_of(after, after + kRowLength, [](std::uint8_t b) { return b == 0; })) << "rows past the data";
  TiffLzwDecompress(nullptr, 0, 0, state, 1);
}

// ------------------------------------------------------------------- fax

std::vector<std::uint8_t> Bits(const std::string& text) {
  std::vector<std::uint8_t> out((text.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '1') out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
  return out;
}

TEST(Fax, WhiteRowOf1728EncodesAsMakeUpAndTerminatingCode) {
  image::MemoryStream out;
  fax::FaxEncoder encoder(fax::FaxKind::ModifiedHuffman, 1728, out, 1);
  const std::vector<std::uint8_t> white(1728 / 8, 0);
  encoder.EncodeRow(white.data());
  encoder.Finish();
  // 010011011 (make-up 1728) then 00110101 (white 0), padded.
  EXPECT_EQ(out.Bytes(), Bits("01001101100110101"));
}

TEST(Fax, GroupThreeRowsDecodeTheSameWithOrWithoutEndOfLine) {
  // Row 1: 3 white, 5 black; row 2: 8 white.
  const std::string row1 = "1000" "0011", row2 = "10011" "0000110111", eol = "000000000001";
  for (const std::string& text : {row1 + row2, eol + row1 + eol + row2, "0000" + eol + row1 + eol + row2}) {
    const std::vector<std::uint8_t> data = Bits(text);
    std::uint8_t row[1];
    std::uint64_t pos = fax::DecodeGroup3OneDRow(row, data.data(), data.size(), 1, 0, 8);
    EXPECT_EQ(row[0], 0xE0) << text;
    pos = fax::DecodeGroup3OneDRow(row, data.data(), data.size(), 1, pos, 8);
    EXPECT_EQ(row[0], 0xFF) << text;
  }
}

TEST(Fax, VerticalCodeEndingBehindThePositionEndsTheRow) {
  // Reference row: white 0..5, black from 6. Coded row: horizontal (5 white,
  // 0 black) puts a0 at 5; VL3 then points at 6 - 3 = 3, behind a0.
  std::vector<std::uint8_t> reference = {0xFC, 0x00};
  const std::vector<std::uint8_t> data = Bits("001" "1100" "0000110111" "0000010" "1" "1" "1");
  std::uint8_t row[2];
  const std::uint64_t end = fax::DecodeTwoDRow(row, data.data(), data.size(), false, 1, 0, reference, 16);
  EXPECT_EQ(row[0], 0xFF);
  EXPECT_EQ(row[1], 0xFF);
  EXPECT_EQ(end, 3u + 4u + 10u + 7u);  // nothing after the bad code was used
}

// A strip whose rows ran past its data leaves the next row starting beyond
// the last byte: the search for its end-of-line code must not read on from
// there (it read past the buffer until the search was held to the data).
TEST(Fax, RowsStartingPastTheDataReadNothingMore) {
  const std::vector<std::uint8_t> data = Bits("0000000000010" "1100" "0000");  // exactly two bytes
  std::vector<std::uint8_t> reference;
  for (const std::uint64_t start : {std::uint64_t(16), std::uint64_t(17), std::uint64_t(40)}) {
    std::uint8_t row[2] = {0, 0};
    fax::RowStatus status = fax::RowStatus::Whole;
    std::uint64_t end = fax::DecodeTwoDRow(row, data.data(), data.size(), true, 1, start, reference, 16, &status, true);
    EXPECT_EQ(row[0], 0xFF) << start;
    EXPECT_EQ(row[1], 0xFF) << start;
    EXPECT_GE(end, start);
    end = fax::DecodeGroup3OneDRow(row, data.data(), data.size(), 2, start, 16, &status, true);
    EXPECT_EQ(row[0], 0xFF) << start;
    EXPECT_GE(end, start);
  }
}

// Rows with runs of every length class, including runs past 2560 pixels.
std::vector<std::vector<std::uint8_t>> FaxPicture(int width, int height) {
  std::mt19937 random(3);
  std::vector<std::vector<std::uint8_t>> rows;
  for (int y = 0; y < height; ++y) {
    std::vector<std::uint8_t> row(std::size_t((width + 7) / 8), 0);  // set bits black
    int x = y % 3 == 0 ? 0 : int(random() % 40);
    bool black = y % 2 == 1;
    while (x < width) {
      const int run = y == 4 ? 2700 : int(random() % (y % 5 == 0 ? 700 : 30)) + 1;
      if (black)
        for (int i = x; i < std::min(width, x + run); ++i) row[std::size_t(i / 8)] |= std::uint8_t(0x80 >> (i % 8));
      x += run;
      black = !black;
    }
    // Small shifts of the row above exercise the vertical modes.
    if (y % 4 == 3) row = rows.back();
    rows.push_back(row);
  }
  return rows;
}

TEST(Fax, EveryKindRoundTripsInBothFillOrders) {
  const int width = 3000, height = 24;
  const auto rows = FaxPicture(width, height);
  for (fax::FaxKind kind :
       {fax::FaxKind::ModifiedHuffman, fax::FaxKind::Group3OneD, fax::FaxKind::Group3TwoD, fax::FaxKind::Group4}) {
    for (int fillOrder : {1, 2}) {
      image::MemoryStream out;
      fax::FaxEncoder encoder(kind, width, out, fillOrder);
      for (const auto& row : rows) encoder.EncodeRow(row.data());
      encoder.Finish();
      const std::vector<std::uint8_t>& data = out.Bytes();
      std::vector<std::uint8_t> decoded(rows[0].size()), reference;
      std::uint64_t pos = 0;
      std::size_t bytePos = 0;
      for (int y = 0; y < height; ++y) {
        switch (kind) {
          case fax::FaxKind::ModifiedHuffman:
            bytePos += fax::DecodeModifiedHuffmanRow(decoded.data(), data.data() + bytePos, data.size() - bytePos,
                                                     fillOrder, width);
            break;
          case fax::FaxKind::Group3OneD:
            pos = fax::DecodeGroup3OneDRow(decoded.data(), data.data(), data.size(), fillOrder, pos, width);
            break;
          case fax::FaxKind::Group3TwoD:
            pos = fax::DecodeTwoDRow(decoded.data(), data.data(), data.size(), true, fillOrder, pos, reference, width);
            break;
          case fax::FaxKind::Group4:
            pos = fax::DecodeTwoDRow(decoded.data(), data.data(), data.size(), false, fillOrder, pos, reference, width);
            break;
        }
        std::vector<std::uint8_t> expected = rows[std::size_t(y)];
        for (auto& b : expected) b = std::uint8_t(~b);
        // Bits past the width are padding.
        const int tail = width % 8;
        if (tail) {
          expected.back() |= std::uint8_t(0xFF >> tail);
          decoded.back() |= std::uint8_t(0xFF >> tail);
        }
        ASSERT_EQ(decoded, expected) << "kind " << int(kind) << " fill order " << fillOrder << " row " << y;
      }
    }
  }
}

}  // namespace
}  // namespace lumastamp::formats::tiff

// The fax decoders fed code streams directly, and each fax encoder's output
// decoded again, which must give back the rows that went in (with the
// picture's white for the encoder's black). The first four bytes choose the
// coding, the row width, the bit order and the mode.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/tiff/fax.h"
#include "image/stream.h"

namespace {

using namespace lumastamp::formats::tiff;
using lumastamp::image::MemoryStream;

constexpr int kMaxRows = 2048;

struct RowDecoder {
  fax::FaxKind kind;
  int width;
  int fillOrder;
  const std::uint8_t* data;
  std::size_t size;
  std::vector<std::uint8_t> reference;
  std::uint64_t bitPos = 0;
  std::size_t bytePos = 0;
  bool eolRows = false;

  RowDecoder(fax::FaxKind k, int w, int order, const std::uint8_t* d, std::size_t n)
      : kind(k), width(w), fillOrder(order), data(d), size(n) {
    // Two-dimensional Group 3 rows always start with their end-of-line code.
    eolRows = kind == fax::FaxKind::Group3TwoD ||
              (kind == fax::FaxKind::Group3OneD && fax::StartsWithEndOfLine(data, size, fillOrder));
  }
  bool AtEnd() const { return kind == fax::FaxKind::ModifiedHuffman ? bytePos >= size : bitPos >= size * 8; }
  // As the TIFF reader decodes a strip's next row.
  void Next(std::uint8_t* row) {
    const bool sync = bitPos > 0 && eolRows;
    switch (kind) {
      case fax::FaxKind::ModifiedHuffman:
        bytePos += fax::DecodeModifiedHuffmanRow(row, data + bytePos, size - bytePos, fillOrder, width);
        break;
      case fax::FaxKind::Group3OneD:
        bitPos = fax::DecodeGroup3OneDRow(row, data, size, fillOrder, bitPos, width, nullptr, sync);
        break;
      case fax::FaxKind::Group3TwoD:
        bitPos = fax::DecodeTwoDRow(row, data, size, true, fillOrder, bitPos, reference, width, nullptr, sync);
        break;
      case fax::FaxKind::Group4:
        bitPos = fax::DecodeTwoDRow(row, data, size, false, fillOrder, bitPos, reference, width);
        break;
    }
  }
};

void Decode(fax::FaxKind kind, int width, int fillOrder, const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> row((std::size_t(width) + 7) / 8);
  RowDecoder decoder(kind, width, fillOrder, data, size);
  for (int r = 0; r < kMaxRows && !decoder.AtEnd(); ++r) decoder.Next(row.data());
}

void RoundTrip(fax::FaxKind kind, int width, int fillOrder, const std::uint8_t* data, std::size_t size) {
  const std::size_t rowBytes = (std::size_t(width) + 7) / 8;
  const std::size_t rows = std::min<std::size_t>(size / rowBytes, kMaxRows);
  if (rows == 0) return;
  MemoryStream coded;
  fax::FaxEncoder encoder(kind, width, coded, fillOrder);
  for (std::size_t r = 0; r < rows; ++r) encoder.EncodeRow(data + r * rowBytes);
  encoder.Finish();
  if (encoder.Failed()) std::abort();
  const std::vector<std::uint8_t>& bytes = coded.Bytes();
  RowDecoder decoder(kind, width, fillOrder, bytes.data(), bytes.size());
  std::vector<std::uint8_t> row(rowBytes);
  const int tail = width % 8;
  for (std::size_t r = 0; r < rows; ++r) {
    decoder.Next(row.data());
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const std::uint8_t mask = i + 1 == rowBytes && tail != 0 ? std::uint8_t(0xFF << (8 - tail)) : 0xFF;
      if (((row[i] ^ ~data[r * rowBytes + i]) & mask) != 0) std::abort();  // our own coding did not decode back
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static constexpr fax::FaxKind kKinds[] = {fax::FaxKind::ModifiedHuffman, fax::FaxKind::Group3OneD,
                                            fax::FaxKind::Group3TwoD, fax::FaxKind::Group4};
  const fax::FaxKind kind = kKinds[data[0] % 4];
  const bool roundTrip = (data[0] & 4) != 0;
  const int width = 1 + ((data[1] | (data[2] << 8)) & 0x7FF);
  const int fillOrder = (data[3] & 1) ? 2 : 1;
  data += 4;
  size -= 4;
  if (roundTrip)
    RoundTrip(kind, width, fillOrder, data, size);
  else
    Decode(kind, width, fillOrder, data, size);
  return 0;
}

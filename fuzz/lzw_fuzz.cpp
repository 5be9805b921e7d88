// The two LZW decoders fed code streams directly, and each LZW encoder's
// output decoded again, which must give back what went in. The first four
// bytes choose the codec, the row or picture width, and the mode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/gif/gif_lzw.h"
#include "formats/tiff/tiff_lzw.h"
#include "image/stream.h"

namespace {

using namespace lumastamp;

// Bounds the decode loop, so a stream that keeps yielding rows still ends after this many.
constexpr int kMaxRows = 4096;

// Pulls rows one at a time through one shared codec state until the decoder returns null or the
// cap is reached; `fillOrder` is 1 or 2, picked by flag bit 0.
void TiffDecode(const std::uint8_t* data, std::size_t size, int rowLength, int fillOrder) {
  std::unique_ptr<image::IOParams::TiffCodecState> state;
  for (int row = 0; row < kMaxRows; ++row) {
    const std::uint8_t* decoded = formats::tiff::TiffLzwDecompress(data, size, rowLength, state, fillOrder);
    if (decoded == nullptr) break;
    // Reading the first and last byte of each row lets sanitizers check that `rowLength` bytes are
    // readable; `volatile` keeps the read from being dropped.
    volatile std::uint8_t touch = decoded[0] ^ decoded[rowLength - 1];
    (void)touch;
  }
  // The same closing call with no data that the round trip makes, reached whether the loop stopped
  // on null or on the cap.
  formats::tiff::TiffLzwDecompress(nullptr, 0, rowLength, state, fillOrder);
}

void TiffRoundTrip(const std::uint8_t* data, std::size_t size, int rowLength) {
  // Only whole rows are coded: size 10 with `rowLength` 4 gives 2 rows, and the last 2 bytes are
  // left out.
  const std::size_t rows = size / std::size_t(rowLength);
  if (rows == 0) return;
  image::MemoryStream coded;
  std::unique_ptr<image::IOParams::TiffCodecState> state;
  for (std::size_t r = 0; r < rows; ++r)
    formats::tiff::TiffLzwCompress(data + r * std::size_t(rowLength), std::size_t(rowLength), coded, state);
  // The closing call writes into `coded` before its bytes are taken, so whatever it emits is part
  // of the decoded stream.
  formats::tiff::TiffLzwCompress(nullptr, 0, coded, state);
  const std::vector<std::uint8_t>& bytes = coded.Bytes();
  // A fresh state for decoding, always with fill order 1.
  std::unique_ptr<image::IOParams::TiffCodecState> decoding;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* decoded =
        formats::tiff::TiffLzwDecompress(bytes.data(), bytes.size(), rowLength, decoding, 1);
    if (decoded == nullptr || std::memcmp(decoded, data + r * std::size_t(rowLength), std::size_t(rowLength)) != 0)
      std::abort();  // our own code stream did not decode to what was coded
  }
  formats::tiff::TiffLzwDecompress(nullptr, 0, rowLength, decoding, 1);
}

void GifDecode(const std::uint8_t* data, std::size_t size, int width, bool interlaced) {
  // One row more than the bytes fill: size 10 at width 4 gives 3 rows.
  const int height = std::max(1, int(size / std::size_t(width)) + 1);
  std::vector<std::uint8_t> indices(std::size_t(width) * std::size_t(height));
  image::MemoryStream stream(std::span<const std::uint8_t>(data, size));
  bool complete = false;
  // Status and `complete` are ignored; only a crash or sanitizer report counts.
  formats::gif::DecodeGifLzw(stream, height, width, indices.data(), interlaced, &complete);
}

void GifRoundTrip(const std::uint8_t* data, std::size_t size, int width, int bits, bool interlaced) {
  const int height = int(size / std::size_t(width));
  if (height == 0) return;
  // Bits 1 still allows four indices; bits 3 allows 0 to 7, bits 8 all 256.
  const int limit = bits == 1 ? 4 : 1 << bits;
  std::vector<std::uint8_t> indices(data, data + std::size_t(width) * std::size_t(height));
  for (std::uint8_t& index : indices) index = std::uint8_t(index % limit);
  image::MemoryStream coded;
  formats::gif::EncodeGifLzw(coded, height, width, bits, indices.data(), interlaced);
  // The 0xFF fill makes rows the decoder never writes fail the compare, unless the coded index
  // there is also 255.
  std::vector<std::uint8_t> decoded(indices.size(), 0xFF);
  image::MemoryStream stream(std::span<const std::uint8_t>(coded.Bytes()));
  bool complete = false;
  const formats::gif::LzwStatus status =
      formats::gif::DecodeGifLzw(stream, height, width, decoded.data(), interlaced, &complete);
  if (status != formats::gif::LzwStatus::kOk || !complete || decoded != indices) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t mode = data[0];
  // Width comes from the low 9 bits of bytes 1 and 2 plus one, so 1 to 512; bytes 0xFF, 0x01 give
  // 512.
  const int width = 1 + ((data[1] | (data[2] << 8)) & 0x1FF);
  const std::uint8_t flags = data[3];
  data += 4;
  size -= 4;
  switch (mode % 4) {
    case 0: TiffDecode(data, size, width, (flags & 1) ? 2 : 1); break;
    case 1: TiffRoundTrip(data, size, width); break;
    case 2: GifDecode(data, size, width, (flags & 1) != 0); break;
    // Bits run 1 to 8 from flag bits 1–3, bit 0 picks interlacing: flags 0x0B give 6 bits,
    // interlaced.
    default: GifRoundTrip(data, size, width, 1 + (flags >> 1) % 8, (flags & 1) != 0); break;
  }
  return 0;
}

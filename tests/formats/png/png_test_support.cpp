/*
 * Builds PNG files in memory and reads them back apart for the tests. BuildPng writes the
 * signature and then each Chunk with a zlib CRC, and a Chunk's badCrc and lengthOverride let a
 * test forge damage; Ihdr, Idat and Iend supply the usual chunk bodies. ReadFromBytes runs ReadPng
 * over a memory stream and gathers the image, parameters, abort flag, error, message and every
 * progress percentage into one ReadResult. RgbAt reads one pixel of a supported buffer format as
 * RGB. Inspect walks a written file back into its chunk list and the inflated IDAT data.
 */
#include "formats/png/png_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "formats/png/png.h"
#include "image/stream.h"

namespace lumastamp::formats::png::testing {

namespace {

// Big-endian, as PNG stores every length and number: 13 becomes 00 00 00 0D.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

}  // namespace

std::vector<std::uint8_t> BuildPng(const std::vector<Chunk>& chunks) {
  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Chunk& chunk : chunks) {
    // A non-zero override replaces the stored length while the real data is still written, so the
    // file can claim more than it holds; an override of 0 cannot be forced.
    Put32(file, chunk.lengthOverride ? chunk.lengthOverride : std::uint32_t(chunk.data.size()));
    // The CRC covers the type and data but not the length.
    std::vector<std::uint8_t> body(chunk.type.begin(), chunk.type.end());
    body.insert(body.end(), chunk.data.begin(), chunk.data.end());
    file.insert(file.end(), body.begin(), body.end());
    const std::uint32_t crc = std::uint32_t(crc32(0, body.data(), uInt(body.size())));
    // XOR with 1 makes the stored CRC differ from the true one.
    Put32(file, chunk.badCrc ? crc ^ 1u : crc);
  }
  return file;
}

Chunk Ihdr(std::uint32_t width, std::uint32_t height, int depth, int colorType, int interlace) {
  Chunk chunk{"IHDR", {}};
  Put32(chunk.data, width);
  Put32(chunk.data, height);
  // Compression and filter method stay 0, the only values PNG defines; interlace 1 means Adam7.
  chunk.data.insert(chunk.data.end(), {std::uint8_t(depth), std::uint8_t(colorType), 0, 0, std::uint8_t(interlace)});
  return chunk;
}

Chunk Idat(std::span<const std::uint8_t> filteredRows) {
  // compressBound is zlib's worst case; compress then lowers size to the actual length, and the
  // vector is trimmed to it.
  uLongf size = compressBound(uLong(filteredRows.size()));
  std::vector<std::uint8_t> packed(size);
  EXPECT_EQ(compress(packed.data(), &size, filteredRows.data(), uLong(filteredRows.size())), Z_OK);
  packed.resize(size);
  return Chunk{"IDAT", packed};
}

Chunk Iend() { return Chunk{"IEND", {}}; }

ReadResult ReadFromBytes(std::span<const std::uint8_t> bytes, bool native, bool paramsOnly) {
  ReadResult result;
  // Set before the read so that it affects the format produced.
  result.params.NativePixelFormat = native;
  image::Progress progress(result.aborting);
  // Records every percentage the reader reports, in order, so tests can check the last one.
  progress.callback = [&](int percent) { result.reports.push_back(percent); };
  image::MemoryStream stream(bytes);
  ReadPng(stream, *result.image, result.params, progress, paramsOnly);
  // The error and message are copied out of the progress object once the read is over.
  result.error = progress.Error();
  result.message = progress.Message();
  return result;
}

std::array<std::uint8_t, 3> RgbAt(const image::ImageBuffer& image, int x, int y) {
  const std::uint8_t* row = image.Scanline(y);
  switch (image.PixelFormat()) {
    case image::pf1g: {
      // Bits are packed most significant first: x = 10 is byte 1, mask 0x80 >> 2 = 0x20.
      const std::uint8_t v = (row[x / 8] & (0x80 >> (x & 7))) ? 255 : 0;
      return {v, v, v};
    }
    case image::pf8p: {
      const image::BgrTriple c = image.PaletteEntry(row[x]);
      return {c.r, c.g, c.b};
    }
    case image::pf8g: return {row[x], row[x], row[x]};
    // Samples are little-endian, so row[2x+1] is the high byte, the 8-bit view of the sample.
    case image::pf16g: return {row[2 * x + 1], row[2 * x + 1], row[2 * x + 1]};
    // Stored blue, green, red, so red is the third byte.
    case image::pf24RGB: return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    // An unknown format marks the test failed and answers black so the caller can carry on.
    default: ADD_FAILURE() << "unexpected pixel format " << int(image.PixelFormat()); return {0, 0, 0};
  }
}

// Returns the first chunk of that type, or nullptr when there is none.
const std::vector<std::uint8_t>* PngFacts::Find(const std::string& type) const {
  for (std::size_t i = 0; i < chunkTypes.size(); ++i)
    if (chunkTypes[i] == type) return &chunkData[i];
  return nullptr;
}

PngFacts Inspect(std::span<const std::uint8_t> file) {
  PngFacts facts;
  std::vector<std::uint8_t> idat;
  // Starts after the 8-byte signature; each chunk wraps its data in 12 bytes of length, type and
  // CRC. Neither CRCs nor the signature are checked.
  for (std::size_t pos = 8; pos + 12 <= file.size();) {
    const std::uint32_t length = image::GetU32BE(&file[pos]);
    // A chunk running past the end stops the walk, keeping the facts gathered so far.
    if (pos + 12 + length > file.size()) break;
    facts.chunkTypes.emplace_back(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    facts.chunkData.emplace_back(file.begin() + std::ptrdiff_t(pos + 8), file.begin() + std::ptrdiff_t(pos + 8 + length));
    // All IDAT chunks are joined before inflating, since PNG may split one zlib stream across
    // them.
    if (facts.chunkTypes.back() == "IDAT") idat.insert(idat.end(), facts.chunkData.back().begin(), facts.chunkData.back().end());
    pos += 12 + length;
  }
  // The IHDR fields are filled only from a 13-byte IHDR; otherwise they stay 0.
  if (const auto* ihdr = facts.Find("IHDR"); ihdr && ihdr->size() == 13) {
    facts.width = int(image::GetU32BE(ihdr->data()));
    facts.height = int(image::GetU32BE(ihdr->data() + 4));
    facts.depth = (*ihdr)[8];
    facts.colorType = (*ihdr)[9];
    // Byte 12 is the interlace method; bytes 10 and 11, compression and filter, are skipped.
    facts.interlace = (*ihdr)[12];
  }
  z_stream z{};
  inflateInit(&z);
  z.next_in = idat.data();
  z.avail_in = uInt(idat.size());
  std::uint8_t buffer[65536];
  int status = Z_OK;
  // Inflates in 64 KiB pieces until inflate stops returning Z_OK, at stream end or on an error,
  // appending whatever each pass produced.
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    facts.inflated.insert(facts.inflated.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  inflateEnd(&z);
  return facts;
}

}  // namespace lumastamp::formats::png::testing

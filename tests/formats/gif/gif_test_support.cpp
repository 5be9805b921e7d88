/*
 * Makes GIF bytes by hand and runs the reader and writer over memory streams for the tests.
 * GifBuilder appends the header, the screen descriptor with its global table, and then control,
 * comment and image blocks to bytes_, in the order they are called; Build returns a copy with an
 * optional trailer. PackCodes turns a list of codes of chosen widths into a code-size byte and
 * sub-blocks, so streams the encoder would never write can be fed to the decoder. The Load, Read
 * and Write wrappers install the codecs through Prepare first, then collect progress percentages,
 * warnings, the error and the message into a Result.
 */
#include "formats/gif/gif_test_support.h"

#include "formats/gif/gif.h"
#include "formats/gif/gif_lzw.h"
#include "image/stream.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::gif::testing {

namespace {

// Little-endian, low byte first: 60000 (0xEA60) becomes 0x60 0xEA.
void Put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}

// Smallest exponent of at least 1 whose power of two holds every entry: 2 entries give 1, 3 give
// 2, 5 give 3; 0 or 1 entries still give 1.
int TableBits(std::size_t entries) {
  int bits = 1;
  while ((std::size_t(1) << bits) < entries) ++bits;
  return bits;
}

// Pads the table with zero entries up to 1 << TableBits, because the flags byte can only state
// power-of-two sizes; each entry is written red, green, blue.
void PutTable(std::vector<std::uint8_t>& out, const std::vector<image::BgrTriple>& table) {
  const std::size_t entries = std::size_t(1) << TableBits(table.size());
  for (std::size_t i = 0; i < entries; ++i) {
    const image::BgrTriple c = i < table.size() ? table[i] : image::BgrTriple{};
    out.insert(out.end(), {c.r, c.g, c.b});
  }
}

// Installs the codecs before every call, so any wrapper can be called first.
Result Prepare(bool native) {
  InstallCodecs();
  Result r;
  r.params.NativePixelFormat = native;
  return r;
}

void Collect(Result& r, const image::Progress& progress) {
  r.warnings = progress.Warnings();
  r.error = progress.Error();
  r.message = progress.Message();
}

}  // namespace

void InstallCodecs() {
  InstallGifLzwHooks();
  quant::InstallPaletteReducer();
}

// The index picks the frame to compose. The lambda records every percentage reported, and Progress
// is built over r.aborting, the flag the tests read afterwards.
Result LoadGifBytes(std::span<const std::uint8_t> bytes, int index, bool native) {
  Result r = Prepare(native);
  r.params.SetImageIndex(index);
  image::Progress progress(r.aborting);
  progress.callback = [&r](int percent) { r.reports.push_back(percent); };
  image::MemoryStream stream(bytes);
  LoadGif(stream, *r.image, r.params, progress, image::ReadOptions{});
  Collect(r, progress);
  return r;
}

Result ReadGifBytes(std::span<const std::uint8_t> bytes, int index, bool paramsOnly) {
  Result r = Prepare(false);
  r.params.SetImageIndex(index);
  image::Progress progress(r.aborting);
  progress.callback = [&r](int percent) { r.reports.push_back(percent); };
  image::MemoryStream stream(bytes);
  // Starts at -1 and is handed to ReadGif by address.
  int count = -1;
  ReadGif(stream, *r.image, r.params, progress, &count, false, paramsOnly);
  Collect(r, progress);
  return r;
}

// Params are moved into the Result; the written bytes are taken out of the stream into `out`.
Result WriteGifBytes(image::ImageBuffer& image, image::IOParams params, std::vector<std::uint8_t>& out) {
  Result r = Prepare(false);
  r.params = std::move(params);
  image::Progress progress(r.aborting);
  progress.callback = [&r](int percent) { r.reports.push_back(percent); };
  image::MemoryStream stream;
  WriteGif(stream, image, r.params, progress);
  Collect(r, progress);
  out = stream.TakeBytes();
  return r;
}

// Packs the codes least significant bit first into a 64-bit accumulator and writes out whole bytes
// as they fill; the last partial byte is padded with zero bits. For example, code size 2 with
// codes 4, 1, 2, 3, 5 at 3 bits gives data bytes 140 and 86 and the output {2, 2, 140, 86, 0}.
// Sub-blocks hold up to 255 bytes, and an empty list gives just the code size and terminator.
std::vector<std::uint8_t> PackCodes(int minCodeSize, const std::vector<Code>& codes) {
  std::vector<std::uint8_t> data;
  std::uint64_t acc = 0;
  int bits = 0;
  for (const Code& c : codes) {
    acc |= std::uint64_t(c.value) << bits;
    bits += c.width;
    while (bits >= 8) {
      data.push_back(std::uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) data.push_back(std::uint8_t(acc));
  std::vector<std::uint8_t> out = {std::uint8_t(minCodeSize)};
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    out.push_back(std::uint8_t(n));
    out.insert(out.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
  }
  out.push_back(0);
  return out;
}

// Writes GIF89a, then the screen size. The flags byte is 0x80 | (bits - 1) when there is a global
// table (0x81 for four entries) and 0 when there is none. Then come the background index, a zero
// aspect byte and the padded table.
GifBuilder::GifBuilder(int screenWidth, int screenHeight, std::vector<image::BgrTriple> globalTable, int background) {
  bytes_ = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(bytes_, screenWidth);
  Put16(bytes_, screenHeight);
  const int bits = TableBits(globalTable.size());
  bytes_.push_back(globalTable.empty() ? 0 : std::uint8_t(0x80 | (bits - 1)));
  bytes_.push_back(std::uint8_t(background));
  bytes_.push_back(0);
  if (!globalTable.empty()) PutTable(bytes_, globalTable);
}

// Graphic control extension: introducer, label, block size 4, disposal in bits 2 and up with the
// transparency flag in bit 0, little-endian delay, transparent index, block terminator.
GifBuilder& GifBuilder::Control(int disposal, int transparentIndex, bool transparent, int delay) {
  bytes_.insert(bytes_.end(), {0x21, 0xF9, 4, std::uint8_t((disposal << 2) | (transparent ? 1 : 0))});
  Put16(bytes_, delay);
  bytes_.insert(bytes_.end(), {std::uint8_t(transparentIndex), 0});
  return *this;
}

// The text goes in a single sub-block whose length byte is the text size.
GifBuilder& GifBuilder::Comment(const std::string& text) {
  bytes_.insert(bytes_.end(), {0x21, 0xFE, std::uint8_t(text.size())});
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
  return *this;
}

// Encodes the indices (height before width), then appends them the same way RawImage does.
GifBuilder& GifBuilder::Image(int left, int top, int width, int height, const std::vector<std::uint8_t>& indices,
                              int bits, std::vector<image::BgrTriple> localTable, bool interlaced) {
  image::MemoryStream data;
  EncodeGifLzw(data, height, width, bits, indices.data(), interlaced);
  return RawImage(left, top, width, height, data.Bytes(), std::move(localTable), interlaced);
}

// Image descriptor 0x2C, its position and size, and flags: 0x80 | (bits - 1) for a local table,
// 0x40 for interlace. `data` is copied as given, so it must already hold the code-size byte, the
// sub-blocks and the terminator, as PackCodes returns them.
GifBuilder& GifBuilder::RawImage(int left, int top, int width, int height, const std::vector<std::uint8_t>& data,
                                 std::vector<image::BgrTriple> localTable, bool interlaced) {
  bytes_.push_back(0x2C);
  Put16(bytes_, left);
  Put16(bytes_, top);
  Put16(bytes_, width);
  Put16(bytes_, height);
  const int bits = TableBits(localTable.size());
  const int flags = (localTable.empty() ? 0 : 0x80 | (bits - 1)) | (interlaced ? 0x40 : 0);
  bytes_.push_back(std::uint8_t(flags));
  if (!localTable.empty()) PutTable(bytes_, localTable);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

GifBuilder& GifBuilder::Bytes(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Works on a copy, so the builder can be built again, with or without the trailer.
std::vector<std::uint8_t> GifBuilder::Build(bool trailer) const {
  std::vector<std::uint8_t> out = bytes_;
  if (trailer) out.push_back(0x3B);
  return out;
}

// The five fixed entries are black, white, red, green and blue in blue-green-red order. resize
// cuts them to 2 entries for bits 1 and 4 for bits 2; past 5 entries, entry i is grey (i, i, i).
std::vector<image::BgrTriple> TestTable(int bits) {
  std::vector<image::BgrTriple> table = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  table.resize(std::size_t(1) << bits);
  for (std::size_t i = 5; i < table.size(); ++i) table[i] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
  return table;
}

}  // namespace lumastamp::formats::gif::testing

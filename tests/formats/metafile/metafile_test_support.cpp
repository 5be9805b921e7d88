/*
 * Builds WMF and EMF byte images in memory and runs them through the metafile loader for the
 * tests. Each builder keeps its header bytes and record bytes apart and appends everything as
 * little-endian words. Only Bytes() adds the closing record and fills in the sizes and counts that
 * depend on all that came before, so it can be called again after more records are added. Load
 * wraps the bytes in a memory stream and lets LoadMetafile fill the image and parameters, then
 * copies the progress error and message into the result. PixelAt and AlphaAt read the loaded
 * picture back.
 */
#include "formats/metafile/metafile_test_support.h"

#include <fstream>
#include <iterator>

#include "image/stream.h"

namespace lumastamp::formats::metafile::testing {

namespace {

// Writes the low 16 bits, low byte first; higher bits are dropped, so a negative coordinate
// becomes its two's-complement word, for example -1 gives FF FF.
void Put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(std::uint8_t(v & 0xFF));
  out.push_back(std::uint8_t((v >> 8) & 0xFF));
}

// Low word first, so the whole value comes out little-endian.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, int(v & 0xFFFF));
  Put16(out, int(v >> 16));
}

// Overwrites four bytes already written, so at + 4 must not exceed out.size().
void Set32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  image::PutU32LE(out.data() + at, v);
}

}  // namespace

// Clearing first makes a second call replace the earlier placeable header rather than add a second
// one. The checksum XORs the ten little-endian 16-bit words written before it and is appended
// after them.
WmfBuilder& WmfBuilder::Placeable(int left, int top, int right, int bottom, int unitsPerInch) {
  placeable_.clear();
  Put32(placeable_, 0x9AC6CDD7u);
  Put16(placeable_, 0);
  for (int v : {left, top, right, bottom, unitsPerInch}) Put16(placeable_, v);
  Put32(placeable_, 0);
  std::uint16_t checksum = 0;
  for (std::size_t i = 0; i < placeable_.size(); i += 2) checksum ^= std::uint16_t(placeable_[i] | (placeable_[i + 1] << 8));
  Put16(placeable_, checksum);
  return *this;
}

// The size field counts 16-bit words of the whole record: two for the size itself, one for the
// function, plus the parameters, so a record with two parameters stores 5.
WmfBuilder& WmfBuilder::Record(std::uint16_t function, const std::vector<int>& words) {
  Put32(records_, std::uint32_t(3 + words.size()));
  Put16(records_, function);
  for (int w : words) Put16(records_, w);
  return *this;
}

// These bytes bypass the size field, so they can leave the record stream odd-length or
// inconsistent.
WmfBuilder& WmfBuilder::Raw(const std::vector<std::uint8_t>& bytes) {
  records_.insert(records_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::vector<std::uint8_t> WmfBuilder::Bytes() const {
  std::vector<std::uint8_t> out = placeable_;
  // Counts the 18-byte standard header, the records and the 6-byte closing record, but not the
  // placeable header; 10 bytes of records give (18 + 10 + 6) / 2 = 17 words.
  const std::uint32_t words = std::uint32_t((18 + records_.size() + 6) / 2);
  Put16(out, 1);
  Put16(out, 9);
  Put16(out, 0x0300);
  Put32(out, words);
  Put16(out, 16);
  Put32(out, 64);
  Put16(out, 0);
  out.insert(out.end(), records_.begin(), records_.end());
  // Closing record: three words long, function 0.
  Put32(out, 3);
  Put16(out, 0);
  return out;
}

// Red sits in the low byte of the first word, green in its high byte, and blue alone in the second
// word, so (1, 2, 3) gives {0x0201, 3}.
std::vector<int> ColorWords(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r | (g << 8), b}; }

// Writes a 108-byte header: the bounds as given, then the frame, where right = 99 becomes 99 *
// 2540 / 96 = 2619 (computed in 64 bits so it cannot overflow), then fixed fields. The byte and
// record counts at offsets 48 and 52 stay zero until Bytes() patches them.
EmfBuilder::EmfBuilder(int left, int top, int right, int bottom) {
  Put32(header_, 1);
  Put32(header_, 108);
  for (int v : {left, top, right, bottom}) Put32(header_, std::uint32_t(v));
  // Frame in 0.01 mm at 96 pixels per inch.
  for (int v : {left, top, right, bottom}) Put32(header_, std::uint32_t(std::int32_t(std::int64_t(v) * 2540 / 96)));
  Put32(header_, 0x464D4520u);
  Put32(header_, 0x10000);
  Put32(header_, 0);  // bytes, fixed in Bytes()
  Put32(header_, 0);  // records
  Put16(header_, 16);
  Put16(header_, 0);
  for (int i = 0; i < 3; ++i) Put32(header_, 0);  // description, palette
  Put32(header_, 1920);
  Put32(header_, 1080);
  Put32(header_, 508);
  Put32(header_, 286);
  for (int i = 0; i < 3; ++i) Put32(header_, 0);  // pixel format, OpenGL
  Put32(header_, 508000);
  Put32(header_, 286000);
}

// Each value becomes four little-endian bytes, so negative values keep their bit pattern.
EmfBuilder& EmfBuilder::Record(std::uint32_t type, const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> parameters;
  for (std::int32_t v : values) Put32(parameters, std::uint32_t(v));
  return RecordBytes(type, parameters);
}

// Zero-pads the parameters to a multiple of four, and the size counts the 8 bytes of type and size
// as well, so 5 parameter bytes give a size of 16. Every call adds one to the record count.
EmfBuilder& EmfBuilder::RecordBytes(std::uint32_t type, const std::vector<std::uint8_t>& parameters) {
  std::vector<std::uint8_t> padded = parameters;
  while (padded.size() % 4 != 0) padded.push_back(0);
  Put32(records_, type);
  Put32(records_, std::uint32_t(8 + padded.size()));
  records_.insert(records_.end(), padded.begin(), padded.end());
  ++count_;
  return *this;
}

// Raw bytes are not counted in the record total that Bytes() writes.
EmfBuilder& EmfBuilder::Raw(const std::vector<std::uint8_t>& bytes) {
  records_.insert(records_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Appends the 20-byte closing record, then patches the total byte size and the record count.
// count_ starts at 1 for the header, so the count is two plus one per Record or RecordBytes call.
std::vector<std::uint8_t> EmfBuilder::Bytes() const {
  std::vector<std::uint8_t> out = header_;
  out.insert(out.end(), records_.begin(), records_.end());
  for (std::uint32_t v : {14u, 20u, 0u, 0u, 20u}) Put32(out, v);
  Set32(out, 48, std::uint32_t(out.size()));
  Set32(out, 52, std::uint32_t(count_ + 1));
  return out;
}

// The error and message are read from progress only after LoadMetafile returns.
Loaded Load(const std::vector<std::uint8_t>& bytes, const RenderRequest& request) {
  Loaded loaded;
  image::MemoryStream stream(bytes);
  image::Progress progress(loaded.aborting);
  LoadMetafile(stream, *loaded.image, loaded.params, progress, request);
  loaded.error = progress.Error();
  loaded.message = progress.Message();
  return loaded;
}

// A missing or unreadable file yields an empty byte vector, which is then loaded like any other
// input.
Loaded LoadFile(const std::string& path, const RenderRequest& request) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Load(bytes, request);
}

// Each pixel is three bytes of row y, stored blue, green, red, and they are reordered for
// MakeColor. Valid only for a 24-bit buffer with x and y inside it.
platform::ColorValue PixelAt(const image::ImageBuffer& image, int x, int y) {
  const std::uint8_t* p = image.Scanline(y) + 3 * x;
  return platform::MakeColor(p[2], p[1], p[0]);
}

// The byte at column x of row y in the image's alpha channel.
int AlphaAt(image::ImageBuffer& image, int x, int y) { return image.AlphaChannel().Scanline(y)[x]; }

}  // namespace lumastamp::formats::metafile::testing

// On-disk layout of DICOM files and the pieces the reader is built from: the
// data dictionary, the pixel-data codecs and the grey-level mapping.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumastamp::formats::dicom::detail {

inline constexpr std::int64_t kPreambleSize = 128;
inline constexpr char kMagic[4] = {'D', 'I', 'C', 'M'};
inline constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFFu;

inline constexpr std::uint16_t kMetaGroup = 0x0002;
inline constexpr std::uint16_t kImageGroup = 0x0028;
inline constexpr std::uint16_t kPixelDataGroup = 0x7FE0;
inline constexpr std::uint16_t kPixelDataElement = 0x0010;
inline constexpr std::uint16_t kItemGroup = 0xFFFE;
inline constexpr std::uint16_t kItem = 0xE000;
inline constexpr std::uint16_t kItemDelimiter = 0xE00D;
inline constexpr std::uint16_t kSequenceDelimiter = 0xE0DD;

// Elements of group 0028 that describe the picture.
inline constexpr std::uint16_t kSamplesPerPixel = 0x0002;
inline constexpr std::uint16_t kPhotometric = 0x0004;
inline constexpr std::uint16_t kPlanarConfiguration = 0x0006;
inline constexpr std::uint16_t kNumberOfFrames = 0x0008;
inline constexpr std::uint16_t kRows = 0x0010;
inline constexpr std::uint16_t kColumns = 0x0011;
inline constexpr std::uint16_t kBitsAllocated = 0x0100;
inline constexpr std::uint16_t kBitsStored = 0x0101;
inline constexpr std::uint16_t kPixelRepresentation = 0x0103;
inline constexpr std::uint16_t kWindowCenter = 0x1050;
inline constexpr std::uint16_t kWindowWidth = 0x1051;
inline constexpr std::uint16_t kRescaleIntercept = 0x1052;
inline constexpr std::uint16_t kRescaleSlope = 0x1053;
inline constexpr std::uint16_t kRedLutDescriptor = 0x1101;  // green and blue follow
inline constexpr std::uint16_t kRedLutData = 0x1201;        // green and blue follow
inline constexpr std::uint16_t kMetaGroupLength = 0x0000;   // in group 0002
inline constexpr std::uint16_t kTransferSyntax = 0x0010;    // in group 0002

inline constexpr std::string_view kImplicitLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitBigEndian = "1.2.840.10008.1.2.2";
inline constexpr std::string_view kDeflatedLittleEndian = "1.2.840.10008.1.2.1.99";
inline constexpr std::string_view kJpegBaseline = "1.2.840.10008.1.2.4.50";
inline constexpr std::string_view kJpegExtended = "1.2.840.10008.1.2.4.51";
inline constexpr std::string_view kJpegLossless = "1.2.840.10008.1.2.4.57";
inline constexpr std::string_view kJpegLosslessFirstOrder = "1.2.840.10008.1.2.4.70";
inline constexpr std::string_view kRleLossless = "1.2.840.10008.1.2.5";
inline constexpr std::string_view kJpeg2000Lossless = "1.2.840.10008.1.2.4.90";
inline constexpr std::string_view kJpeg2000 = "1.2.840.10008.1.2.4.91";

// Two-letter value representation; "xs" when the dictionary does not know
// it or it depends on the data, "!!" for the item and delimiter tags.
struct Vr {
  char c[2] = {'x', 's'};
  bool Is(const char* name) const { return c[0] == name[0] && c[1] == name[1]; }
  std::string Text() const { return std::string(c, 2); }
};

Vr LookUpVr(std::uint16_t group, std::uint16_t element);
// VRs whose explicit form has two reserved bytes and a 4-byte length.
bool HasLongLength(Vr vr);
// Bytes of one value of a binary numeric VR, 1 for everything else.
int ElementSize(Vr vr);

// The picture as group 0028 describes it, with the defaults of a file
// that leaves an element out.
struct ImageDescription {
  int samplesPerPixel = 1;
  std::string photometric;
  int planarConfiguration = 0;
  int frames = 1;
  int rows = 0;
  int columns = 0;
  int bitsAllocated = 0;
  int bitsStored = 0;
  int pixelRepresentation = 0;
  double windowCenter = -1;
  double windowWidth = -1;
  double rescaleIntercept = 0;
  double rescaleSlope = 1;
  // Red, green and blue lookup tables of PALETTE COLOR pictures, as stored.
  std::array<std::vector<std::uint8_t>, 3> lutDescriptor;
  std::array<std::vector<std::uint8_t>, 3> lutData;
};

// One channel of a palette colour lookup table, brought to 8-bit levels.
struct PaletteChannel {
  std::int32_t firstValue = 0;       // the stored value that maps to levels[0]
  std::vector<std::uint8_t> levels;  // never empty after a successful read
  std::uint8_t operator()(std::int32_t value) const {
    const std::int64_t i = std::clamp<std::int64_t>(std::int64_t(value) - firstValue, 0,
                                                    std::int64_t(levels.size()) - 1);
    return levels[std::size_t(i)];
  }
};
// Reads a descriptor (entries, first value, bits per entry) and its table
// data; empty text on success, otherwise what is wrong.
std::string ReadPaletteChannel(std::span<const std::uint8_t> descriptor, std::span<const std::uint8_t> data,
                               bool bigEndian, bool signedFirst, PaletteChannel& channel);

// Raw deflate (no zlib header) of a whole data set; fails rather than grow
// `out` beyond `limit` bytes. Empty text on success.
std::string InflateRaw(std::span<const std::uint8_t> in, std::uint64_t limit, std::vector<std::uint8_t>& out);

// The first of several decimal values ("12.5\30" -> 12.5); `fallback` when
// the text holds no number.
double FirstDecimal(std::string_view text, double fallback);

// One grey sample as the file means it: the low `bitsStored` bits, sign
// extended when `isSigned`.
std::int32_t SampleValue(std::uint32_t raw, int bitsStored, bool isSigned);

// Grey mapping of single-sample pictures. `samples` holds the raw stored
// values (low bitsStored bits) and is replaced by 0..maxValue: rescale,
// window when the file gives one, then a stretch of the whole value range
// to 0..maxValue. A picture of one value keeps that value (clamped).
void WindowAndStretch(std::span<std::uint16_t> samples, const ImageDescription& description, std::uint32_t maxValue);

// PackBits-like run-length segment; every copy and repeat is clamped to
// `out`. Returns the bytes produced.
std::size_t DecodeRleSegment(std::span<const std::uint8_t> segment, std::span<std::uint8_t> out);

// Lossless JPEG (process 14, Huffman coded).
struct LosslessPicture {
  int width = 0;
  int height = 0;
  int components = 0;
  int precision = 0;
  std::vector<std::uint16_t> samples;  // components interleaved, rows top-down
  bool truncated = false;             // the entropy-coded data ended early
};
// Empty error text on success.
std::string DecodeLosslessJpeg(std::span<const std::uint8_t> data, LosslessPicture& picture,
                               std::uint64_t maxSamples);

}  // namespace lumastamp::formats::dicom::detail

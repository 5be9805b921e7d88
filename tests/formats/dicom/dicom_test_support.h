// Helpers of the DICOM tests: a byte-level file builder for hand-made
// fixtures, pydicom as the independent decoder, and an independent lossless
// JPEG encoder (in Python) for the lossless decoder's fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "support/test_files.h"

namespace lumastamp::testing {

// Elements in file order. Explicit VR little-endian unless told otherwise;
// group 0002 is always explicit little-endian.
class DicomBuilder {
 public:
  explicit DicomBuilder(std::string_view transferSyntax = "1.2.840.10008.1.2.1", bool preamble = true);

  DicomBuilder& BigEndian(bool on) { bigEndian_ = on; return *this; }
  DicomBuilder& Implicit(bool on) { implicit_ = on; return *this; }
  DicomBuilder& Element(std::uint16_t group, std::uint16_t element, std::string_view vr,
                        const std::vector<std::uint8_t>& value);
  DicomBuilder& Text(std::uint16_t group, std::uint16_t element, std::string_view vr, std::string text);
  DicomBuilder& UShort(std::uint16_t group, std::uint16_t element, std::uint16_t value);
  // Group 0028 for a picture: samples, rows, columns, bits allocated and
  // stored, pixel representation, photometric interpretation.
  DicomBuilder& Picture(int rows, int columns, int bitsAllocated, int bitsStored, int samples = 1,
                        std::string photometric = "MONOCHROME2", int pixelRepresentation = 0);
  // A header whose length the caller states (undefined: 0xFFFFFFFF).
  DicomBuilder& Header(std::uint16_t group, std::uint16_t element, std::string_view vr, std::uint32_t length);
  DicomBuilder& Raw(const std::vector<std::uint8_t>& bytes);
  DicomBuilder& U16(std::uint16_t value);
  DicomBuilder& U32(std::uint32_t value);
  // Native pixel data: 16-bit words in the file's byte order, or bytes.
  DicomBuilder& PixelWords(const std::vector<std::uint16_t>& words);
  DicomBuilder& PixelBytes(const std::vector<std::uint8_t>& bytes);
  // Encapsulated pixel data: offset table (entries in bytes from its end,
  // computed when `table` is true), one item per fragment, delimiter.
  DicomBuilder& Encapsulated(const std::vector<std::vector<std::uint8_t>>& fragments, bool table = true);
  // An item tag with its length.
  DicomBuilder& Item(std::uint16_t element, std::uint32_t length);

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  void Put16(std::uint16_t v, bool big);
  void Put32(std::uint32_t v, bool big);
  bool Big(std::uint16_t group) const { return bigEndian_ && group != 2; }

  std::vector<std::uint8_t> bytes_;
  bool bigEndian_ = false;
  bool implicit_ = false;
};

// What a read produced.
struct DicomResult {
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
  int width = 0;
  int height = 0;
  image::PixelFormatCode format = image::pfNull;
  std::vector<std::uint16_t> samples;  // grey samples, or red, green, blue per pixel
};
DicomResult ReadDicomBytes(const std::vector<std::uint8_t>& bytes, int imageIndex = 0,
                           image::IOParams* paramsOut = nullptr);
DicomResult Samples(const image::ImageBuffer& image);

// pydicom's decode of a file, mapped to what this program shows as the
// reader's rules define it. `format` is "G8", "G16" or "RGB".
struct OracleResult {
  std::string error;  // pydicom could not decode the pixels
  int width = 0;
  int height = 0;
  std::string format;
  std::vector<std::uint16_t> samples;
};
// `frame` picks one frame of a multi-frame file (clamped to the frames).
OracleResult PydicomDecode(const std::string& path, int frame = 0);

// Writes a small file of `kind` with pydicom (JPEG 2000 frames from Pillow):
// deflated16, palette8, palette8lut8, palette16, frames8, frames16, frames1,
// framesrgb, j2kgrey, j2krgb. Empty text on success.
std::string MakePydicomFixture(const std::string& kind, const std::string& path);

// A lossless JPEG code stream of a picture the encoder makes up from `seed`,
// and the samples it holds (after the point transform).
struct LosslessFixture {
  std::vector<std::uint8_t> codeStream;
  std::vector<std::uint16_t> samples;
  std::string error;
};
LosslessFixture EncodeLossless(int width, int height, int components, int precision, int predictor,
                               int restartInterval, int pointTransform, int seed);

using test_support::CorpusPath;
using test_support::ReadFileBytes;

}  // namespace lumastamp::testing

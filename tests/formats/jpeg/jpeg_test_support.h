// Shared pieces of the JPEG tests: reading and writing through the adapter
// in memory, Pillow as the independent decoder, and segment surgery for
// hand-made files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "support/test_files.h"

namespace lumastamp::formats::jpeg::testing {

using Bytes = std::vector<std::uint8_t>;

using test_support::CorpusPath;
std::string TempPath(const std::string& name);
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes);
Bytes ToBytes(std::string_view text);

struct ReadResult {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
  int rows = 0;
  std::vector<int> reports;
};

// Runs ReadJpeg over the bytes with a fresh record (after `prepare`); the
// EXIF segment is parsed as the format table's JPEG row parses it unless
// the options name another codec.
ReadResult ReadBytes(std::span<const std::uint8_t> bytes, const JpegReadOptions& options = {},
                     void (*prepare)(image::IOParams&) = nullptr);

struct WriteResult {
  Bytes bytes;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
};
WriteResult WriteBytes(const image::ImageBuffer& image, image::IOParams& params);
// The table's save entry (conversion and metadata rebuild included), with
// the EXIF codec the format table gives the JPEG row unless told another.
WriteResult SaveBytes(image::ImageBuffer& image, image::IOParams& params, const ExifCodec* exif = nullptr);

// A 24-bit picture with smooth gradients and a few hard edges.
std::unique_ptr<image::ImageBuffer> MakePicture(int width, int height);

// What Pillow makes of a file.
struct PillowImage {
  int width = 0;
  int height = 0;
  std::string mode;      // of the file (L, RGB, CMYK)
  bool progressive = false;
  int sampling = -1;     // Pillow's subsampling code: 0 4:4:4, 1 4:2:2, 2 4:2:0, -1 other
  int dpiX = 0, dpiY = 0;
  int iccSize = 0;       // bytes of icc_profile, 0 when none
  std::vector<std::uint8_t> pixels;  // rows top-down, `asRgb` ? RGB : the file's mode
  std::string error;     // empty when Pillow decoded the file
};
PillowImage DecodeWithPillow(const std::string& path, bool asRgb);
PillowImage DecodeBytesWithPillow(std::span<const std::uint8_t> bytes, bool asRgb);

// Runs a Python snippet with /usr/bin/python3 (Pillow, numpy); argv[1..] are
// `args`. Returns stdout; `ok` false when it exited with an error.
std::string RunPython(const std::string& script, const std::vector<std::string>& args, bool* ok = nullptr);

// JPEG segments ahead of the first scan, in file order.
struct Segment {
  std::uint8_t code = 0;
  Bytes payload;
};
std::vector<Segment> HeaderSegments(std::span<const std::uint8_t> jpeg);
// Application and comment segments only (APP0..APP15, COM).
std::vector<Segment> MetadataSegments(std::span<const std::uint8_t> jpeg);
// FF code, 16-bit length (payload + 2 unless given), payload.
Bytes SegmentBytes(std::uint8_t code, std::span<const std::uint8_t> payload, int lengthField = -1);
// Inserts raw segment bytes right after the SOI (and its JFIF APP0, if any).
Bytes InsertAfterHeader(std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> segments);

// Pixel helpers on pf24RGB / pf8g pictures.
int MaxDifference(const image::ImageBuffer& ours, const PillowImage& theirs);

}  // namespace lumastamp::formats::jpeg::testing

#include "fuzz/fuzz_target.h"

#include <cstdlib>
#include <span>

#include "formats/formats.h"
#include "image/image_io.h"
#include "image/row_sink.h"
#include "image/size_guard.h"

namespace lumastamp::fuzz {

namespace {

using namespace image;

// Four million pixels: every format's paths are reachable well below it, a
// picture of that size stays far inside libFuzzer's 2 GB limit, and inputs
// that claim large pictures stay cheap enough to keep thousands of runs a
// second going.
constexpr std::uint64_t kFuzzMaxPixels = 1ull << 22;

void SetUpOnce() {
  static const bool done = [] {
    // Metafiles draw through the platform's painter; no display exists here.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    formats::InitializeFormats();
    SetMaxPixels(kFuzzMaxPixels);
    return true;
  }();
  (void)done;
}

// Reads every row of a picture a reader called complete, so that a buffer
// smaller than its stated size shows up under the address sanitizer.
unsigned TouchRows(const ImageBuffer& image) {
  if (image.IsEmpty()) return 0;
  unsigned sum = 0;
  for (int row = 0; row < image.Height(); ++row) {
    const std::uint8_t* line = image.Scanline(row);
    sum += line[0] + line[image.RowSize() - 1];
  }
  return sum;
}

void ReadOnce(const FileFormatInfo& format, const std::uint8_t* data, std::size_t size, bool paramsOnly) {
  MemoryStream stream(std::span<const std::uint8_t>(data, size));
  ImageBuffer picture;
  IOParams params;
  bool aborting = false;
  Progress progress(aborting);
  format.Read(stream, picture, params, progress, ReadOptions{paramsOnly});
  if (!aborting && !paramsOnly) {
    volatile unsigned sink = TouchRows(picture);
    if (picture.HasAlphaChannel()) sink = sink + TouchRows(picture.AlphaChannel());
    (void)sink;
  }
}

// As the streamed stamp reads: rows handed out one at a time into a buffer,
// each touched as it is done.
void ReadRowsOnce(const FileFormatInfo& format, const std::uint8_t* data, std::size_t size) {
  class TouchedRows final : public RowSink {
   public:
    std::string Start(int width, int height, PixelFormatCode pixelFormat) override {
      return buffer_.Start(width, height, pixelFormat);
    }
    std::uint8_t* Row(int y) override { return buffer_.Row(y); }
    // Readers may say "none yet" (0) before the first row.
    bool Done(int rows) override {
      if (rows <= 0) return true;
      volatile unsigned sink = picture_.Scanline(rows - 1)[0] + picture_.Scanline(rows - 1)[picture_.RowSize() - 1];
      (void)sink;
      return true;
    }

   private:
    ImageBuffer picture_;
    BufferRows buffer_{picture_};
  };
  MemoryStream stream(std::span<const std::uint8_t>(data, size));
  TouchedRows rows;
  IOParams params;
  bool aborting = false;
  Progress progress(aborting);
  format.ReadRows(stream, rows, params, progress);
}

}  // namespace

int FeedReader(int fileType, const std::uint8_t* data, std::size_t size) {
  SetUpOnce();
  const FileFormatInfo* format = FindFormatByType(fileType);
  if (!format || !format->Read) std::abort();  // a harness for a format the table lacks
  ReadOnce(*format, data, size, true);
  ReadOnce(*format, data, size, false);
  if (format->ReadRows != nullptr) ReadRowsOnce(*format, data, size);
  return 0;
}

int FeedDetection(const std::uint8_t* data, std::size_t size) {
  SetUpOnce();
  MemoryStream stream(std::span<const std::uint8_t>(data, size));
  ImageIO io;
  io.LoadFromStream(stream);
  if (!io.Aborting) {
    volatile unsigned sink = TouchRows(*io.Image());
    (void)sink;
  }
  return 0;
}

}  // namespace lumastamp::fuzz

// Camera RAW: small DNG files written by make_dng.py beside this file (no
// camera's sample files are used), read against LibRaw's own tools
// (dcraw_emu, simple_dcraw) and exiftool, and damaged files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/raw/raw.h"
#include "image/size_guard.h"
#include "image/stream.h"
#include "support/oracle.h"
#include "support/test_files.h"

namespace lumastamp::formats::raw {
namespace {

using image::ErrorKind;
using image::ImageBuffer;
using test_support::PillowDecode;
using test_support::ReadFileBytes;
using test_support::RunCommand;
using test_support::RunTool;
using test_support::TempPath;

// Like the PNG reader's result, plus the warnings a read may give without aborting.
struct ReadResult {
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  ErrorKind error = ErrorKind::None;
  std::string message;
  std::vector<std::string> warnings;
};

// usePreview lets the reader take an embedded preview; native asks for the 16-bit developed
// format.
ReadResult Read(std::span<const std::uint8_t> bytes, bool usePreview = true, bool native = false) {
  ReadResult r;
  r.params.RawUsePreview = usePreview;
  r.params.NativePixelFormat = native;
  image::Progress progress(r.aborting);
  image::MemoryStream stream(bytes);
  LoadRaw(stream, *r.image, r.params, progress, image::ReadOptions{});
  r.error = progress.Error();
  r.message = progress.Message();
  r.warnings = progress.Warnings();
  return r;
}

// Runs make_dng.py to write a 64 x 48 DNG into the temporary directory with the given options; the
// paths are single-quoted for the shell.
std::string MakeDng(const std::string& name, const std::string& options) {
  const std::string path = TempPath(name + ".dng");
  RunTool(std::string(LUMASTAMP_PYTHON) + " '" + LUMASTAMP_SOURCE_DIR + "/tests/formats/raw/make_dng.py' '" + path +
          "' 64 48 " + options);
  return path;
}

// Largest difference per sample between our picture and a decoded file.
int WorstAgainst(const ImageBuffer& image, const std::string& reference) {
  // The reference is decoded by Pillow into RGBA.
  const test_support::RgbaImage want = test_support::AsRgba(PillowDecode(reference));
  EXPECT_TRUE(want.error.empty()) << want.error;
  EXPECT_EQ(image.Width(), want.width);
  EXPECT_EQ(image.Height(), want.height);
  // 1000 exceeds any 8-bit difference, so a size mismatch fails every bound the callers check.
  if (image.Width() != want.width || image.Height() != want.height) return 1000;
  // pfRGB48 holds little-endian 16-bit red, green and blue; only the high byte is compared with
  // the 8-bit reference.
  const bool deep = image.PixelFormat() == image::pfRGB48;
  int worst = 0;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) {
      const std::uint8_t* p = image.Scanline(y);
      const auto w = want.At(x, y);
      for (int c = 0; c < 3; ++c) {
        // In the 24-bit buffer the bytes run blue, green, red, so 2 - c picks red for c = 0.
        const int ours = deep ? image::GetU16LE(p + 6 * x + 2 * c) >> 8 : p[3 * x + 2 - c];
        worst = std::max(worst, std::abs(ours - w[std::size_t(c)]));
      }
    }
  return worst;
}

// dcraw_emu -w develops the DNG with the camera's white balance and writes the PPM beside it; our
// read must match it exactly.
TEST(RawRead, DevelopedLikeDcrawEmuWithCameraWhiteBalance) {
  const std::string dng = MakeDng("plain", "--orientation 6");
  RunTool("dcraw_emu -w '" + dng + "'");  // writes DNG.ppm
  const ReadResult r = Read(ReadFileBytes(dng));
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_FALSE(r.params.RawPreviewUsed);
  EXPECT_EQ(r.image->PixelFormat(), image::pf24RGB);
  // Turned upright by LibRaw, so the orientation is spent.
  EXPECT_EQ(r.image->Width(), 48);
  EXPECT_EQ(r.image->Height(), 64);
  // Both orientation fields report 1, normal, after the rotation.
  EXPECT_EQ(r.params.ExifOrientation, 1);
  EXPECT_EQ(r.params.TiffOrientation, 1);
  EXPECT_EQ(WorstAgainst(*r.image, dng + ".ppm"), 0);
  // A clean read gives no warnings.
  EXPECT_TRUE(r.warnings.empty());

  // Sixteen bits when the native format is asked for: the same picture, finer.
  const ReadResult deep = Read(ReadFileBytes(dng), true, true);
  ASSERT_FALSE(deep.aborting) << deep.message;
  EXPECT_EQ(deep.image->PixelFormat(), image::pfRGB48);
  EXPECT_EQ(deep.params.BitsPerSample, 16);
  // The bound allows the high bytes to differ by one step from the 8-bit PPM.
  EXPECT_LE(WorstAgainst(*deep.image, dng + ".ppm"), 1);
}

TEST(RawRead, FullSizePreviewIsTakenWithTheRawsExif) {
  const std::string dng = MakeDng("preview", "--preview --orientation 6 --copyright '(c) Raw Owner'");
  // simple_dcraw -e extracts the embedded preview; it runs inside the temporary directory.
  RunTool("cd '" + TempPath("") + "' && simple_dcraw -e '" + dng + "'");  // writes DNG.thumb.jpg
  const ReadResult r = Read(ReadFileBytes(dng));
  ASSERT_FALSE(r.aborting) << r.message;
  // With a full-size preview present and allowed, the preview is taken instead of developing the
  // sensor data.
  EXPECT_TRUE(r.params.RawPreviewUsed);
  // The preview is stored as the sensor saw it; the orientation says how to show it.
  EXPECT_EQ(r.image->Width(), 64);
  EXPECT_EQ(r.image->Height(), 48);
  EXPECT_EQ(r.params.ExifOrientation, 6);
  EXPECT_EQ(r.params.TiffOrientation, 6);  // what a saved copy and the stamp go by
  EXPECT_EQ(WorstAgainst(*r.image, dng + ".thumb.jpg"), 0);
  EXPECT_TRUE(r.params.ExifPresent);
  EXPECT_EQ(r.params.ExifCopyright, "(c) Raw Owner");
  EXPECT_EQ(r.params.ExifMake, "Lumastamp");
  EXPECT_EQ(r.params.ExifModel, "Test Sensor");
  EXPECT_EQ(RunCommand("exiftool -s -s -s -Copyright '" + dng + "'"), "(c) Raw Owner\n");
}

TEST(RawRead, SensorDataDevelopedWhenNoFullSizePreview) {
  struct Case {
    const char* name;
    const char* options;
    bool usePreview;
  };
  // A preview smaller than the sensor, or a preview the caller declines, leads to the sensor data
  // being developed, matching dcraw_emu.
  for (const Case& c : {Case{"small_preview", "--small-preview", true}, Case{"preview_declined", "--preview", false}}) {
    const std::string dng = MakeDng(c.name, c.options);
    RunTool("dcraw_emu -w '" + dng + "'");
    const ReadResult r = Read(ReadFileBytes(dng), c.usePreview);
    ASSERT_FALSE(r.aborting) << c.name << ": " << r.message;
    EXPECT_FALSE(r.params.RawPreviewUsed) << c.name;
    EXPECT_EQ(WorstAgainst(*r.image, dng + ".ppm"), 0) << c.name;
  }
}

TEST(RawDamage, EachFaultNamedWithItsKind) {
  // A directory that promises a huge sensor over a few bytes of data: width
  // and height are the entries after NewSubFileType.
  std::vector<std::uint8_t> huge = ReadFileBytes(MakeDng("huge", ""));
  // Offset of the first IFD, read little-endian from bytes 4 to 7 of the TIFF header.
  const std::uint32_t ifd = image::GetU32LE(huge.data() + 4);
  // Entries are 12 bytes each after the 2-byte count, and the value sits 8 bytes into an entry, so
  // entries 1 and 2 get 30000 and 20000: 600 million pixels.
  image::PutU32LE(huge.data() + ifd + 2 + 12 * 1 + 8, 30000);
  image::PutU32LE(huge.data() + ifd + 2 + 12 * 2 + 8, 20000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
    const char* messagePart;
  };
  // Each case names the error kind and a phrase the message must contain.
  const std::vector<Case> cases = {
      {"empty", {}, ErrorKind::Truncated, "ends inside its header"},
      {"not a raw", std::vector<std::uint8_t>(4096, 'x'), ErrorKind::Unsupported, "not a camera RAW file"},
      {"sensor bomb", huge, ErrorKind::TooLarge, "decompression bomb"},
  };
  for (const Case& c : cases) {
    const ReadResult r = Read(c.bytes);
    EXPECT_TRUE(r.aborting) << c.name;
    EXPECT_EQ(r.error, c.kind) << c.name << ": " << r.message;
    EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << c.name << ": " << r.message;
  }
}

TEST(RawDamage, CutSensorDataIsAWarningOrAFailureNeverSilent) {
  const std::vector<std::uint8_t> good = ReadFileBytes(MakeDng("cut", ""));
  // Keeps the first two thirds of the file.
  const std::vector<std::uint8_t> cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() * 2 / 3));
  const ReadResult r = Read(cut);
  // Either outcome passes, but a read that succeeds must carry at least one warning.
  if (r.aborting)
    EXPECT_EQ(r.error, ErrorKind::Truncated) << r.message;
  else
    EXPECT_FALSE(r.warnings.empty());
}

TEST(RawDamage, PixelLimitBitesBeforeDecoding) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(MakeDng("limit", ""));
  const std::uint64_t saved = image::MaxPixels();
  // 64 x 48 = 3072 pixels, so the limit sits one below the file's size.
  image::SetMaxPixels(64 * 48 - 1);
  const ReadResult r = Read(bytes);
  // Restored straight after the read, so later tests see the usual limit.
  image::SetMaxPixels(saved);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.error, ErrorKind::TooLarge) << r.message;
}

TEST(RawFormat, FoundByExtensionAndContentAndReadOnly) {
  // Registers the formats before any lookup.
  InitializeFormats();
  // Extensions are looked up in both lower and upper case.
  for (const char* ext : {"dng", "NEF", "cr2", "arw"}) {
    const image::FileFormatInfo* entry = image::ImageIO::FindFileFormat(ext);
    ASSERT_NE(entry, nullptr) << ext;
    EXPECT_EQ(entry->FileType, image::ioRAW) << ext;
  }
  image::MemoryStream stream(ReadFileBytes(MakeDng("sniff", "")));
  // Found by content from the stream, with no file name to go by.
  EXPECT_EQ(image::ImageIO::FindStreamFormat(stream), image::ioRAW);
  // 0 means no writer for .dng: the format is read-only.
  EXPECT_EQ(image::ImageIO::SaveFormatFor("out.dng"), 0);
  image::ImageIO io;
  // The full load path through ImageIO, with a full-size preview present.
  io.LoadFromFile(MakeDng("through_io", "--preview"));
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Params().FileType, image::ioRAW);
  EXPECT_EQ(io.Image()->Width(), 64);
}

}  // namespace
}  // namespace lumastamp::formats::raw

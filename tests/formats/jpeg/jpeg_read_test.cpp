// Reading: where the JPEG starts, header fields, scaling, partial and broken
// data, abbreviated datastreams, and the frame's load path.
#include <gtest/gtest.h>

#include <jerror.h>

#include <algorithm>

#include "formats/formats.h"
#include "image/image_io.h"
#include "image/size_guard.h"
#include "image/stream.h"
#include "jpeg_test_support.h"

namespace lumastamp::formats::jpeg::testing {
namespace {

using image::ErrorKind;

// Encodes a synthetic picture from MakePicture through our writer with the given colour space,
// progressive flag and quality. A writer error fails the calling test, but the bytes it returned
// are still passed back, so the caller carries on.
Bytes EncodePicture(int width, int height, int colorSpace = image::jcsYCbCr, bool progressive = false,
                    int quality = 75) {
  auto picture = MakePicture(width, height);
  image::IOParams params;
  params.JpegColorSpace = colorSpace;
  params.JpegProgressive = progressive;
  params.JpegQuality = quality;
  WriteResult written = WriteBytes(*picture, params);
  EXPECT_EQ(written.error, ErrorKind::None) << written.message;
  return written.bytes;
}

// Offset of the first FF `code` marker (the file's size when absent).
std::size_t FindMarker(const Bytes& jpeg, std::uint8_t code) {
  // The loop stops one byte short of the end so that jpeg[i + 1] stays in range. A single FF as
  // the last byte therefore never matches.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  return jpeg.size();
}

Bytes Garbage(std::size_t n) {
  Bytes bytes(n);
  // Each byte is (7i + 1) mod 256. For example, position 0 holds 1 and position 1 holds 8, so the
  // filler is never taken for the start of the JPEG that follows it.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(i * 7 + 1);  // never FF D8 FF
  return bytes;
}

// garbage is the number of filler bytes placed before the JPEG. opens says whether both the reader
// and IsJpeg should accept the result.
struct PrefixCase {
  std::size_t garbage;
  bool opens;
};

class JpegPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// The reader and IsJpeg must agree on each case. A refused file ends as Corrupt and aborting, with
// no rows and an empty picture.
TEST_P(JpegPrefixTest, StartOfImageIsFoundWithinTheFirst150Positions) {
  const Bytes jpeg = EncodePicture(16, 16);
  Bytes file = Garbage(GetParam().garbage);
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  const ReadResult result = ReadBytes(file);
  if (GetParam().opens) {
    EXPECT_EQ(result.error, ErrorKind::None) << result.message;
    EXPECT_EQ(result.rows, 16);
  } else {
    EXPECT_TRUE(result.aborting);
    EXPECT_EQ(result.error, ErrorKind::Corrupt);
    EXPECT_EQ(result.rows, 0);
    EXPECT_TRUE(result.image->IsEmpty());
  }
  EXPECT_EQ(IsJpeg(file, std::int64_t(file.size())), GetParam().opens);
}

// With 149 filler bytes, SOI starts at offset 149 and is found. With 150, it starts at offset 150
// and is refused, so only starting positions 0 to 149 are searched.
INSTANTIATE_TEST_SUITE_P(Prefix, JpegPrefixTest,
                         ::testing::Values(PrefixCase{0, true}, PrefixCase{100, true}, PrefixCase{149, true},
                                           PrefixCase{150, false}));

// The JFIF APP0 our writer puts first: units at byte 13, densities at 14 and 16.
Bytes WithDensity(Bytes jpeg, std::uint8_t unit, std::uint16_t x, std::uint16_t y) {
  // Bytes 2 and 3 are the marker, so byte 3 being E0 confirms that APP0 comes first and the fixed
  // offsets apply. Densities are big-endian, high byte first: 300 would be written as 0x01 then
  // 0x2C.
  EXPECT_EQ(jpeg[3], 0xE0);
  jpeg[13] = unit;
  jpeg[14] = std::uint8_t(x >> 8);
  jpeg[15] = std::uint8_t(x);
  jpeg[16] = std::uint8_t(y >> 8);
  jpeg[17] = std::uint8_t(y);
  return jpeg;
}

// Unit 2 means dots per centimetre, multiplied by 2.54: 100 becomes 254. A Y density of 1 becomes
// 2.54, truncated to 2. Unit 1 values pass through unchanged.
TEST(JpegRead, DensityInDotsPerCentimetreBecomesDotsPerInch) {
  const ReadResult cm = ReadBytes(WithDensity(EncodePicture(8, 8), 2, 100, 100));
  EXPECT_EQ(cm.params.DpiX(), 254);
  EXPECT_EQ(cm.params.DpiY(), 254);
  const ReadResult inch = ReadBytes(WithDensity(EncodePicture(8, 8), 1, 96, 150));
  EXPECT_EQ(inch.params.DpiX(), 96);
  EXPECT_EQ(inch.params.DpiY(), 150);
  // 2.54 x 99 = 251.46: truncated.
  const ReadResult odd = ReadBytes(WithDensity(EncodePicture(8, 8), 2, 99, 1));
  EXPECT_EQ(odd.params.DpiX(), 251);
  EXPECT_EQ(odd.params.DpiY(), 2);
}

// Unit 0 gives only an aspect ratio, not a resolution. Loaded through ImageIO from a stream with
// no name, the record ends up with 300 DPI on both axes and FileType ioJPEG.
TEST(JpegRead, AspectRatioOnlyDensityGetsTheDefaultThroughTheFrame) {
  InitializeFormats();
  const Bytes file = WithDensity(EncodePicture(8, 8), 0, 1, 1);
  image::ImageIO io;
  image::MemoryStream stream(file);
  io.LoadFromStream(stream);
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Params().FileType, image::ioJPEG);
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(io.Params().DpiY(), 300);
}

// scale is the JpegScale requested, where 0 lets the wanted size choose. denominator is the
// JpegScaleUsed expected back.
struct ScaleCase {
  int fileWidth, fileHeight;
  int scale;
  int wantWidth, wantHeight;  // the record's size before the read
  int denominator;
  int width, height;          // decoded
};

class JpegScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// ReadJpeg returns the number of rows decoded, which equals the decoded height. params.Width is
// rewritten to the decoded width, while OriginalWidth and OriginalHeight keep the file's size.
TEST_P(JpegScaleTest, DecodesAtTheChosenReduction) {
  const ScaleCase& c = GetParam();
  const Bytes file = EncodePicture(c.fileWidth, c.fileHeight, image::jcsGray, false, 50);
  image::IOParams params;
  params.JpegScale = c.scale;
  params.Width = c.wantWidth;
  params.Height = c.wantHeight;
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream(file);
  image::ImageBuffer picture;
  EXPECT_EQ(ReadJpeg(stream, picture, params, progress), c.height);
  EXPECT_FALSE(aborting) << progress.Message();
  EXPECT_EQ(params.JpegScaleUsed, c.denominator);
  EXPECT_EQ(picture.Width(), c.width);
  EXPECT_EQ(picture.Height(), c.height);
  EXPECT_EQ(params.Width, c.width);
  EXPECT_EQ(params.OriginalWidth, c.fileWidth);
  EXPECT_EQ(params.OriginalHeight, c.fileHeight);
}

// With a file 1600 wide and a wanted width of 200, 1/8 fits exactly. At 1599 wide, 1/8 gives
// 199.875, which is under the wanted 200, so 1/4 is chosen and gives 400 × 300. Wanting more than
// the file, or nothing, gives 1/1. Explicit scales 2, 3 and 4 give denominators 2, 4 and 8, and
// sizes round up: 1599 / 8 becomes 200.
INSTANTIATE_TEST_SUITE_P(Scale, JpegScaleTest,
                         ::testing::Values(ScaleCase{1600, 1200, 0, 200, 150, 8, 200, 150},
                                           ScaleCase{1599, 1200, 0, 200, 150, 4, 400, 300},
                                           ScaleCase{1600, 1200, 0, 1601, 150, 1, 1600, 1200},
                                           ScaleCase{1600, 1200, 0, 0, 0, 1, 1600, 1200},
                                           ScaleCase{1599, 1200, 2, 0, 0, 2, 800, 600},
                                           ScaleCase{1599, 1200, 3, 0, 0, 4, 400, 300},
                                           ScaleCase{1599, 1200, 4, 0, 0, 8, 200, 150}));

// A header-only read decodes no rows and leaves the picture empty. It still fills the size, the
// sample count, five kept markers, IPTC, XMP and the ICC profile.
TEST(JpegRead, HeaderOnlyFillsTheRecordAndLeavesThePicture) {
  const std::string path = CorpusPath("jpeg/BlueSquare.jpg");
  JpegReadOptions options;
  options.headerOnly = true;
  const ReadResult result = ReadBytes(ReadFileBytes(path), options);
  EXPECT_EQ(result.error, ErrorKind::None) << result.message;
  EXPECT_EQ(result.rows, 0);
  EXPECT_TRUE(result.image->IsEmpty());
  EXPECT_EQ(result.params.Width, 360);
  EXPECT_EQ(result.params.Height, 216);
  EXPECT_EQ(result.params.SamplesPerPixel, 3);
  EXPECT_EQ(result.params.JpegMarkers.Count(), 5);
  EXPECT_GT(result.params.IptcInfo.Count(), 0);
  EXPECT_FALSE(result.params.XmpPacket.empty());
  EXPECT_FALSE(result.params.IccProfile.Empty());
}

TEST(JpegRead, PicturesWiderThanTheLimitAreRefusedBeforeAnyAllocation) {
  // A 20-pixel file whose frame header claims 60000 x 60000.
  Bytes file = EncodePicture(20, 20, image::jcsYCbCr, true);
  // After FF C2 come a two-byte length and a precision byte, so +5 is the height and +7 the width.
  // 0xEA60 is 60000.
  const std::size_t at = FindMarker(file, 0xC2) + 5;
  ASSERT_LT(at, file.size());
  file[at] = 0xEA, file[at + 1] = 0x60, file[at + 2] = 0xEA, file[at + 3] = 0x60;
  const ReadResult limited = ReadBytes(file);
  EXPECT_EQ(limited.error, ErrorKind::TooLarge) << limited.message;
  EXPECT_TRUE(limited.image->IsEmpty());

  // Past the pixel limit, the library's own working memory is capped: the
  // coefficient buffers of this progressive file would need 21 GB.
  const std::uint64_t saved = image::MaxPixels();
  // A limit of 2^40 pixels lets 3.6 × 10^9 pixels pass the pixel check, so a TooLarge here must
  // come from the library's memory cap. The old limit is restored before the checks so later tests
  // see it.
  image::SetMaxPixels(std::uint64_t(1) << 40);
  const ReadResult capped = ReadBytes(file);
  image::SetMaxPixels(saved);
  EXPECT_EQ(capped.error, ErrorKind::TooLarge) << capped.message;
  EXPECT_TRUE(capped.image->IsEmpty());
}

struct TruncationCase {
  const char* name;
  bool progressive;
  double keep;     // fraction of the scan data kept; negative: cut inside the header
  bool givesRows;  // rows with warnings, or an error
};

std::ostream& operator<<(std::ostream& os, const TruncationCase& c) { return os << c.name; }

class JpegTruncationTest : public ::testing::TestWithParam<TruncationCase> {};

// A negative keep leaves only the first 30 bytes, which ends inside the header. Otherwise the scan
// start plus a fraction of what follows is kept: in a 10000-byte file with SOS at 600, 0.5 keeps
// 600 + 4700 = 5300 bytes. A cut inside the scan still yields all 128 rows, with a warning
// recorded.
TEST_P(JpegTruncationTest, GivesTheRowsThatCouldBeReadOrAReason) {
  const TruncationCase& c = GetParam();
  const Bytes full = EncodePicture(128, 128, image::jcsYCbCr, c.progressive, 95);
  const std::size_t scan = FindMarker(full, 0xDA);
  const std::size_t keep = c.keep < 0 ? 30 : scan + std::size_t(double(full.size() - scan) * c.keep);
  const ReadResult result = ReadBytes(std::span(full).first(keep));
  if (c.givesRows) {
    EXPECT_EQ(result.error, ErrorKind::None) << result.message;
    EXPECT_EQ(result.rows, 128);
    EXPECT_GT(result.params.JpegWarningTotal, 0);
    EXPECT_NE(result.params.JpegWarningCode, 0);
  } else {
    EXPECT_TRUE(result.aborting);
    EXPECT_EQ(result.error, ErrorKind::Truncated);
    EXPECT_FALSE(result.message.empty());
  }
}

// The lambda makes each case's name its test name. 0.999 cuts just short of the EOI marker.
INSTANTIATE_TEST_SUITE_P(Truncation, JpegTruncationTest,
                         ::testing::Values(TruncationCase{"inside_the_header", false, -1, false},
                                           TruncationCase{"baseline_half", false, 0.5, true},
                                           TruncationCase{"progressive_half", true, 0.5, true},
                                           TruncationCase{"before_the_end_marker", false, 0.999, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// lengthField is written into the segment as given, whatever payloadBytes is.
struct SegmentLengthCase {
  const char* name;
  int lengthField;
  std::size_t payloadBytes;
  bool endsFile;  // nothing follows the segment
  ErrorKind error;
};

std::ostream& operator<<(std::ostream& os, const SegmentLengthCase& c) { return os << c.name; }

class JpegSegmentLengthTest : public ::testing::TestWithParam<SegmentLengthCase> {};

// The library reads a length below 2 as an empty segment and resynchronises
// on the next marker with a warning; our own marker walks stop there.
TEST_P(JpegSegmentLengthTest, HostileLengthsEndCleanly) {
  // In the endsFile case, the first 20 bytes (SOI plus the 18-byte JFIF APP0) are followed by a
  // segment that claims 0xFFFF bytes but carries 10, so the data runs out inside it.
  const SegmentLengthCase& c = GetParam();
  const Bytes jpeg = EncodePicture(16, 16);
  const Bytes segment = SegmentBytes(0xE5, Bytes(c.payloadBytes, 0x41), c.lengthField);
  Bytes file;
  if (c.endsFile) {
    file.assign(jpeg.begin(), jpeg.begin() + 20);  // SOI and JFIF APP0
    file.insert(file.end(), segment.begin(), segment.end());
  } else {
    file = InsertAfterHeader(jpeg, segment);
  }
  const ReadResult result = ReadBytes(file);
  EXPECT_EQ(result.error, c.error) << result.message;
  if (c.error == ErrorKind::None) {
    EXPECT_EQ(result.rows, 16);
    EXPECT_GT(result.params.JpegWarningTotal, 0);
  } else {
    EXPECT_TRUE(result.aborting);
    EXPECT_FALSE(result.message.empty());
  }
  image::MemoryStream stream(file);
  // In every case JpegLength reports no length and leaves the stream rewound to position 0.
  EXPECT_EQ(JpegLength(stream), std::nullopt);
  EXPECT_EQ(stream.Position(), 0);
}

INSTANTIATE_TEST_SUITE_P(SegmentLength, JpegSegmentLengthTest,
                         ::testing::Values(SegmentLengthCase{"zero", 0, 4, false, ErrorKind::None},
                                           SegmentLengthCase{"one", 1, 4, false, ErrorKind::None},
                                           SegmentLengthCase{"past_the_end", 0xFFFF, 10, true, ErrorKind::Truncated}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten requested lines return ten rows without aborting, while the picture is still sized to the
// full 40 rows. Asking for 41 returns the 40 that exist, then fails as Truncated.
TEST(JpegRead, LinesToReadStopsEarlyAndAskingForMoreThanThereAreFails) {
  const Bytes file = EncodePicture(32, 40);
  JpegReadOptions options;
  options.linesToRead = 10;
  const ReadResult some = ReadBytes(file, options);
  EXPECT_EQ(some.rows, 10);
  EXPECT_FALSE(some.aborting);
  EXPECT_EQ(some.image->Height(), 40);

  options.linesToRead = 41;
  const ReadResult more = ReadBytes(file, options);
  EXPECT_EQ(more.rows, 40);
  EXPECT_TRUE(more.aborting);
  EXPECT_EQ(more.error, ErrorKind::Truncated);
}

// Sorted with no adjacent duplicates means the reports strictly increase. The cancel flag is the
// same bool that Progress watches. At 25 percent of 200 rows the callback sets it, so 50 rows come
// back and the error stays None.
TEST(JpegRead, ProgressRisesToOneHundredAndACancelStopsTheRows) {
  const Bytes file = EncodePicture(16, 200);
  const ReadResult full = ReadBytes(file);
  ASSERT_FALSE(full.reports.empty());
  EXPECT_TRUE(std::is_sorted(full.reports.begin(), full.reports.end()));
  EXPECT_EQ(std::adjacent_find(full.reports.begin(), full.reports.end()), full.reports.end());
  EXPECT_EQ(full.reports.back(), 100);

  ReadResult cancelled;
  image::Progress progress(cancelled.aborting);
  progress.callback = [&](int percent) {
    if (percent >= 25) cancelled.aborting = true;
  };
  image::MemoryStream stream(file);
  cancelled.rows = ReadJpeg(stream, *cancelled.image, cancelled.params, progress);
  EXPECT_EQ(cancelled.rows, 50);
  EXPECT_TRUE(cancelled.aborting);
  EXPECT_EQ(progress.Error(), ErrorKind::None);  // a cancel, not a failure
}

// JPEG-in-TIFF keeps the tables apart from the picture data.
TEST(JpegRead, AbbreviatedPictureDecodesWithItsTablesStream) {
  // This walks the writer's header segments up to SOS. The big-endian length counts itself but not
  // the two marker bytes, hence the +2. DQT (DB) and DHT (C4) segments go to the tables stream,
  // and all others go to the picture.
  const Bytes full = EncodePicture(48, 32);
  Bytes tables = {0xFF, 0xD8}, picture = {0xFF, 0xD8};
  std::size_t pos = 2;
  while (full[pos] == 0xFF && full[pos + 1] != 0xDA) {
    const std::size_t length = std::size_t(full[pos + 2] << 8 | full[pos + 3]);
    Bytes& target = (full[pos + 1] == 0xDB || full[pos + 1] == 0xC4) ? tables : picture;
    target.insert(target.end(), full.begin() + std::ptrdiff_t(pos), full.begin() + std::ptrdiff_t(pos + 2 + length));
    pos += 2 + length;
  }
  // Closing with EOI makes the tables a complete tables-only datastream. The picture receives SOS
  // through its own EOI.
  tables.insert(tables.end(), {0xFF, 0xD9});
  picture.insert(picture.end(), full.begin() + std::ptrdiff_t(pos), full.end());

  const ReadResult reference = ReadBytes(full);
  image::MemoryStream tablesStream(tables);
  JpegReadOptions options;
  options.tables = &tablesStream;
  const ReadResult abbreviated = ReadBytes(picture, options);
  ASSERT_EQ(abbreviated.error, ErrorKind::None) << abbreviated.message;
  // Each row holds 48 pixels of three bytes, and the abbreviated decode must match the full file
  // byte for byte.
  for (int y = 0; y < 32; ++y)
    ASSERT_TRUE(std::equal(reference.image->Scanline(y), reference.image->Scanline(y) + 48 * 3,
                           abbreviated.image->Scanline(y)));

  // Without its tables stream, the abbreviated picture cannot be decoded and is reported as
  // Corrupt.
  const ReadResult withoutTables = ReadBytes(picture);
  EXPECT_TRUE(withoutTables.aborting);
  EXPECT_EQ(withoutTables.error, ErrorKind::Corrupt);
}

// The native read keeps the stored CMYK bytes. With invertCmyk, each channel is complemented
// before conversion: k = 255 − K, red = (255 − C)·k / 255 at byte 2, and blue comes from Y at byte
// 0.
TEST(JpegRead, InvertedCmykIsComplementedBeforeConversion) {
  const Bytes file = ReadFileBytes(CorpusPath("jpeg/jpg-cmyk-1.jpg"));
  JpegReadOptions native;
  native.nativePixelFormat = true;
  const ReadResult stored = ReadBytes(file, native);
  JpegReadOptions invert;
  invert.invertCmyk = true;
  const ReadResult inverted = ReadBytes(file, invert);
  ASSERT_EQ(stored.image->PixelFormat(), image::pfCMYK);
  ASSERT_EQ(inverted.image->PixelFormat(), image::pf24RGB);
  for (int y = 0; y < 32; ++y) {
    const std::uint8_t* cmyk = stored.image->Scanline(y);
    const std::uint8_t* bgr = inverted.image->Scanline(y);
    for (int x = 0; x < 32; ++x) {
      const int k = 255 - cmyk[4 * x + 3];
      ASSERT_EQ(bgr[3 * x + 2], (255 - cmyk[4 * x]) * k / 255) << x << "," << y;
      ASSERT_EQ(bgr[3 * x], (255 - cmyk[4 * x + 2]) * k / 255) << x << "," << y;
    }
  }
}

TEST(JpegRead, LibraryMessagesShowPlaceholdersAsQuestionMarks) {
  // A frame of 7-bit samples: a library error with a number in its text.
  Bytes jpeg = EncodePicture(8, 8);
  // After FF C0 come a two-byte length and then the precision byte at +4. Setting it to 7 makes
  // the frame unsupported.
  const std::size_t sof = FindMarker(jpeg, 0xC0);
  ASSERT_LT(sof, jpeg.size());
  jpeg[sof + 4] = 7;
  const ReadResult result = ReadBytes(jpeg);
  EXPECT_EQ(result.error, ErrorKind::Unsupported);
  // The number in the library's message template is shown as a question mark.
  EXPECT_EQ(result.message, "Unsupported JPEG data precision ?");
}

// The upper-case .JPG extension still loads as JPEG. ParamsFromFile then rereads only the record
// and gives a height of 149.
TEST(JpegRead, FrameLoadsByExtension) {
  InitializeFormats();
  const std::string path = TempPath("picture.JPG");
  WriteFileBytes(path, ReadFileBytes(CorpusPath("jpeg/testorig.jpg")));
  image::ImageIO io;
  std::vector<int> reports;
  io.OnProgress = [&](void*, int percent) { reports.push_back(percent); };
  io.LoadFromFile(path);
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Image()->Width(), 227);
  EXPECT_EQ(io.Params().FileType, image::ioJPEG);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);

  io.ParamsFromFile(path);
  EXPECT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Params().Height, 149);
}

}  // namespace
}  // namespace lumastamp::formats::jpeg::testing

// Writing: every colour space, baseline and progressive, at low and high
// quality, read back by Pillow; the save fields one by one; failures of the
// output stream; pictures framed in one stream.
#include <gtest/gtest.h>

#include <cmath>

#include "formats/formats.h"
#include "image/image_io.h"
#include "image/stream.h"
#include "jpeg_test_support.h"

namespace lumastamp::formats::jpeg::testing {
namespace {

using image::ErrorKind;

// Peak signal-to-noise ratio of Pillow's RGB decode against our picture.
double Psnr(const image::ImageBuffer& source, const PillowImage& decoded) {
  // Needs Pillow's pixels as RGB at the source's size, since our byte 2 - c is compared with
  // Pillow's channel c. Squared differences are averaged over all samples. A mean of 6.5 gives 10
  // * log10(65025 / 6.5) ≈ 40.0 dB, and an exact match is reported as 99 instead of infinity.
  double squares = 0;
  const int width = source.Width(), height = source.Height();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = source.Scanline(y);
    const std::uint8_t* other = decoded.pixels.data() + std::size_t(y) * std::size_t(width) * 3;
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(row[3 * x + 2 - c]) - double(other[3 * x + c]);
        squares += d * d;
      }
  }
  const double mse = squares / (double(width) * height * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The picture as the library's gray conversion sees it, in 24 bits.
std::unique_ptr<image::ImageBuffer> GrayVersion(const image::ImageBuffer& source) {
  auto gray = std::make_unique<image::ImageBuffer>(source.Width(), source.Height(), image::pf24RGB);
  for (int y = 0; y < source.Height(); ++y) {
    const std::uint8_t* in = source.Scanline(y);
    std::uint8_t* out = gray->Scanline(y);
    for (int x = 0; x < source.Width(); ++x) {
      // Weights 0.299, 0.587 and 0.114 are applied to bytes 2, 1 and 0, rounded, and copied to all
      // three bytes; a pixel with byte 2 = 255 and the others 0 becomes 76 throughout. Comparing
      // against this lets Psnr measure only compression loss on a gray file.
      const double v = 0.299 * in[3 * x + 2] + 0.587 * in[3 * x + 1] + 0.114 * in[3 * x];
      out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = std::uint8_t(std::lround(v));
    }
  }
  return gray;
}

// One round-trip case. colorSpace indexes kSpaces in CaseName, so it must lie in 0..4.
struct RoundTripCase {
  int colorSpace;
  bool progressive;
  int quality;
  const char* pillowMode;
  bool jfif, adobe;  // the segments the library writes
};

// Names a case by space, baseline or progressive, and quality, as in "<space>_baseline_q40", so
// each instance is readable in the test output.
std::string CaseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  static const char* kSpaces[] = {"RGB", "Gray", "YCbCr", "CMYK", "YCbCrK"};
  return std::string(kSpaces[info.param.colorSpace]) + (info.param.progressive ? "_progressive_q" : "_baseline_q") +
         std::to_string(info.param.quality);
}

class JpegRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Writes a 96 x 64 picture and decodes it with Pillow as RGB. It then checks mode, size and
// progressive flag, and quality by PSNR (above 36 dB from quality 90, otherwise above 29). It also
// checks the JFIF APP0 and Adobe APP14 segments, and finally that our reader agrees with Pillow
// pixel for pixel.
TEST_P(JpegRoundTripTest, PillowReadsWhatWeWrote) {
  const RoundTripCase& c = GetParam();
  auto picture = MakePicture(96, 64);
  image::IOParams params;
  params.JpegColorSpace = c.colorSpace;
  params.JpegProgressive = c.progressive;
  params.JpegQuality = c.quality;
  const WriteResult written = WriteBytes(*picture, params);
  ASSERT_EQ(written.error, ErrorKind::None) << written.message;

  const PillowImage pillow = DecodeBytesWithPillow(written.bytes, true);
  ASSERT_EQ(pillow.error, "");
  EXPECT_EQ(pillow.mode, c.pillowMode);
  EXPECT_EQ(pillow.width, 96);
  EXPECT_EQ(pillow.height, 64);
  EXPECT_EQ(pillow.progressive, c.progressive);
  const double psnr = Psnr(c.colorSpace == image::jcsGray ? *GrayVersion(*picture) : *picture, pillow);
  EXPECT_GT(psnr, c.quality >= 90 ? 36.0 : 29.0);

  int jfif = 0, adobe = 0;
  for (const Segment& s : MetadataSegments(written.bytes)) {
    // The five-byte compare includes the literal's terminating zero, matching the JFIF identifier
    // with its trailing zero byte.
    jfif += s.code == 0xE0 && s.payload.size() >= 5 && std::equal(s.payload.begin(), s.payload.begin() + 5, "JFIF");
    // 0xEE is APP14, the marker the Adobe segment uses.
    adobe += s.code == 0xEE;
  }
  EXPECT_EQ(jfif, c.jfif ? 1 : 0);
  EXPECT_EQ(adobe, c.adobe ? 1 : 0);

  // Our reader sees the colour space we asked for and Pillow's pixels.
  const ReadResult back = ReadBytes(written.bytes);
  ASSERT_EQ(back.error, ErrorKind::None) << back.message;
  EXPECT_EQ(back.params.JpegColorSpace, c.colorSpace);
  EXPECT_EQ(back.params.JpegProgressive, c.progressive);
  // Zero tolerance, except for CMYK-mode files, which may differ by one level.
  EXPECT_LE(MaxDifference(*back.image, pillow), std::string(c.pillowMode) == "CMYK" ? 1 : 0);
}

// Five colour spaces, times baseline and progressive, times quality 40 and 95, give 20 cases. Each
// space row records Pillow's mode and which of JFIF and Adobe the writer emits.
std::vector<RoundTripCase> RoundTripCases() {
  struct Space {
    int code;
    const char* mode;
    bool jfif, adobe;
  };
  const Space spaces[] = {{image::jcsGray, "L", true, false},
                          {image::jcsYCbCr, "RGB", true, false},
                          {image::jcsRGB, "RGB", false, true},
                          {image::jcsCMYK, "CMYK", true, true},
                          {image::jcsYCbCrK, "CMYK", false, true}};
  std::vector<RoundTripCase> cases;
  for (const Space& space : spaces)
    for (bool progressive : {false, true})
      for (int quality : {40, 95}) cases.push_back({space.code, progressive, quality, space.mode, space.jfif, space.adobe});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, JpegRoundTripTest, ::testing::ValuesIn(RoundTripCases()), CaseName);

TEST(JpegWrite, ChromaSubsamplingSetsTheLuminanceSampling) {
  auto picture = MakePicture(64, 64);
  // Pillow's codes: 0 = 4:4:4, 1 = 4:2:2, 2 = 4:2:0.
  const int expected[] = {1, 2, 0};
  // Choice 0 must read back as Pillow's 1, choice 1 as 2, and choice 2 as 0.
  for (int choice = 0; choice < 3; ++choice) {
    image::IOParams params;
    params.JpegChromaSubsampling = choice;
    const WriteResult written = WriteBytes(*picture, params);
    EXPECT_EQ(DecodeBytesWithPillow(written.bytes, true).sampling, expected[choice]) << choice;
  }
}

TEST(JpegWrite, DensityIsWrittenInDotsPerInchWithTheDefaultForZero) {
  auto picture = MakePicture(16, 16);
  image::IOParams params;
  // A density of 0 must be written as 300, while a set density such as 72 is kept.
  params.SetDpiX(0);
  params.SetDpiY(72);
  const PillowImage pillow = DecodeBytesWithPillow(WriteBytes(*picture, params).bytes, true);
  EXPECT_EQ(pillow.dpiX, 300);
  EXPECT_EQ(pillow.dpiY, 72);
}

TEST(JpegWrite, OptimalHuffmanShrinksTheFileWithoutChangingPixels) {
  auto picture = MakePicture(128, 96);
  image::IOParams plain, optimal;
  optimal.JpegOptimalHuffman = true;
  const WriteResult a = WriteBytes(*picture, plain), b = WriteBytes(*picture, optimal);
  // Optimal tables change only the entropy coding, so the file shrinks while the decoded rows
  // match byte for byte.
  EXPECT_LT(b.bytes.size(), a.bytes.size());
  const ReadResult ra = ReadBytes(a.bytes), rb = ReadBytes(b.bytes);
  for (int y = 0; y < 96; ++y)
    ASSERT_TRUE(std::equal(ra.image->Scanline(y), ra.image->Scanline(y) + 128 * 3, rb.image->Scanline(y)));
}

TEST(JpegWrite, QualityAndSmoothingChangeTheData) {
  auto picture = MakePicture(64, 64);
  image::IOParams low, high, smooth;
  low.JpegQuality = 20;
  high.JpegQuality = 98;
  smooth.JpegSmoothing = 80;
  const WriteResult lowFile = WriteBytes(*picture, low), highFile = WriteBytes(*picture, high);
  // Quality 20 must give both a smaller file and a lower PSNR than quality 98.
  EXPECT_LT(lowFile.bytes.size(), highFile.bytes.size());
  EXPECT_LT(Psnr(*picture, DecodeBytesWithPillow(lowFile.bytes, true)),
            Psnr(*picture, DecodeBytesWithPillow(highFile.bytes, true)));
  const WriteResult smoothFile = WriteBytes(*picture, smooth);
  // Default-constructed params serve as the reference; smoothing 80 must change the bytes and
  // still give a file Pillow decodes.
  EXPECT_NE(smoothFile.bytes, WriteBytes(*picture, *std::make_unique<image::IOParams>()).bytes);
  EXPECT_EQ(DecodeBytesWithPillow(smoothFile.bytes, true).error, "");
}

// The fast and floating-point DCTs round differently from the accurate
// integer one Pillow uses: a few levels apart at most on this picture.
TEST(JpegWrite, OtherDctMethodsStayCloseToTheAccurateOne) {
  auto picture = MakePicture(64, 48);
  // DCT methods 1 and 2 are written at quality 90. The read sets method 1 through the prepare hook
  // and must stay within 8 levels of Pillow and above 36 dB.
  for (int method : {1, 2}) {
    image::IOParams params;
    params.JpegDCTMethod = method;
    params.JpegQuality = 90;
    const WriteResult written = WriteBytes(*picture, params);
    const PillowImage pillow = DecodeBytesWithPillow(written.bytes, true);
    ASSERT_EQ(pillow.error, "");
    const ReadResult ours = ReadBytes(written.bytes, {}, [](image::IOParams& p) { p.JpegDCTMethod = 1; });
    ASSERT_EQ(ours.error, ErrorKind::None);
    EXPECT_LE(MaxDifference(*ours.image, pillow), 8) << method;
    EXPECT_GT(Psnr(*picture, pillow), 36.0) << method;
  }
}

TEST(JpegWrite, BilevelPictureIsEncodedFromACopyAndStaysBilevel) {
  // Columns of eight black, then eight white pixels.
  image::ImageBuffer bilevel(40, 24, image::pf1g);
  for (int y = 0; y < 24; ++y)
    for (int b = 0; b < int(bilevel.RowSize()); ++b) bilevel.Scanline(y)[b] = b % 2 ? 0xFF : 0x00;
  image::IOParams params;
  const WriteResult written = SaveBytes(bilevel, params);
  ASSERT_EQ(written.error, ErrorKind::None) << written.message;
  // SaveBytes must leave the caller's bilevel picture unconverted, unlike the gray picture in the
  // next test.
  EXPECT_EQ(bilevel.PixelFormat(), image::pf1g);
  const PillowImage pillow = DecodeBytesWithPillow(written.bytes, true);
  ASSERT_EQ(pillow.width, 40);
  // Away from the edges the black and white come back.
  EXPECT_LT(pillow.pixels[(12 * 40 + 3) * 3], 40);
  EXPECT_GT(pillow.pixels[(12 * 40 + 11) * 3], 215);
}

TEST(JpegWrite, SaveConvertsOtherFormatsTo24Bit) {
  image::ImageBuffer gray(20, 10, image::pf8g);
  gray.Fill(0x80);
  image::IOParams params;
  const WriteResult written = SaveBytes(gray, params);
  ASSERT_EQ(written.error, ErrorKind::None) << written.message;
  // A pf8g picture is converted in place, so the caller's buffer becomes pf24RGB.
  EXPECT_EQ(gray.PixelFormat(), image::pf24RGB);
}

// A stream that takes only so many bytes.
class ShortStream final : public image::Stream {
 public:
  // Takes bytes until capacity_, then returns short counts: with capacity 100 and 90 written, a
  // 30-byte Write takes 10 and later writes take 0. Seek succeeds only at the current end, and
  // Read always returns nothing.
  explicit ShortStream(std::size_t capacity) : capacity_(capacity) {}
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t n) override {
    // Clamping written_ to capacity_ keeps the unsigned subtraction from wrapping.
    const std::size_t taken = std::min(n, capacity_ - std::min(capacity_, written_));
    written_ += taken;
    return taken;
  }
  bool Seek(std::int64_t position) override { return position == std::int64_t(written_); }
  std::int64_t Position() const override { return std::int64_t(written_); }
  std::int64_t Size() const override { return std::int64_t(written_); }

 private:
  std::size_t capacity_;
  std::size_t written_ = 0;
};

TEST(JpegWrite, ShortWritesFailWithAnIoError) {
  // Noise, so that the data fills several output buffers.
  image::ImageBuffer picture(400, 400, image::pf24RGB);
  std::uint32_t seed = 1;
  for (int y = 0; y < 400; ++y)
    for (int i = 0; i < 1200; ++i) picture.Scanline(y)[i] = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  image::IOParams params;
  params.JpegQuality = 100;
  // 100 bytes fails inside the headers and 70000 inside the scan data; the latter needs the
  // quality-100 noise to compress to more than 70000 bytes.
  for (std::size_t capacity : {std::size_t(100), std::size_t(70000)}) {
    ShortStream stream(capacity);
    bool aborting = false;
    image::Progress progress(aborting);
    int lastPercent = 0;
    progress.callback = [&](int percent) { lastPercent = percent; };
    // In both cases the writer must stop, flag an Io error and not reach 100 percent.
    WriteJpeg(stream, picture, params, progress);
    EXPECT_TRUE(aborting) << capacity;
    EXPECT_EQ(progress.Error(), ErrorKind::Io) << capacity;
    EXPECT_LT(lastPercent, 100) << capacity;  // stopped at the next row
  }
}

TEST(JpegWrite, EmptyPictureIsRefused) {
  // A default-constructed buffer has no pixels; the write must abort with an error and emit no
  // bytes.
  image::ImageBuffer empty;
  image::IOParams params;
  const WriteResult written = WriteBytes(empty, params);
  EXPECT_TRUE(written.aborting);
  EXPECT_NE(written.error, ErrorKind::None);
  EXPECT_TRUE(written.bytes.empty());
}

TEST(JpegWrite, StreamHeadersFrameSeveralPicturesInOneStream) {
  image::MemoryStream stream;
  const int widths[] = {24, 40};
  for (int width : widths) {
    auto picture = MakePicture(width, 16);
    image::IOParams params;
    bool aborting = false;
    image::Progress progress(aborting);
    SaveJpegWithStreamHeader(stream, *picture, params, progress, nullptr);
    ASSERT_FALSE(aborting) << progress.Message();
  }
  const Bytes bytes = stream.Bytes();
  // Each framed picture starts with a 12-byte header. It holds the "JFIF" tag and, at offset 8,
  // the little-endian length of the JPEG that follows; that JPEG's SOI sits at offset 12.
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "JFIF");
  const std::uint32_t firstLength = image::GetU32LE(bytes.data() + 8);
  EXPECT_EQ(bytes[12], 0xFF);
  EXPECT_EQ(bytes[13], 0xD8);

  image::MemoryStream in(bytes);
  for (int width : widths) {
    image::ImageBuffer picture;
    image::IOParams params;
    bool aborting = false;
    image::Progress progress(aborting);
    // Each LoadJpeg call must consume exactly one frame: after the first the stream stands at 12 +
    // firstLength, after the second at the end.
    LoadJpeg(in, picture, params, progress, image::ReadOptions{}, nullptr);
    ASSERT_FALSE(aborting) << progress.Message();
    EXPECT_EQ(picture.Width(), width);
    if (width == widths[0]) {
      EXPECT_EQ(in.Position(), 12 + std::int64_t(firstLength));
    }
  }
  EXPECT_EQ(in.Position(), std::int64_t(bytes.size()));
}

// The same framing chosen through the I/O component, with a PCX and a TIFF
// picture between JPEGs: each load leaves the stream at the next picture.
TEST(JpegWrite, ImageIOStreamHeadersChainJpegPcxAndTiffPictures) {
  // Registers the formats so ImageIO can find the JPEG, PCX and TIFF entries.
  InitializeFormats();
  image::MemoryStream stream;
  const struct {
    int fileType, width;
  } pictures[] = {{image::ioJPEG, 24}, {image::ioPCX, 31}, {image::ioTIFF, 19}, {image::ioJPEG, 40}};
  for (const auto& p : pictures) {
    auto picture = MakePicture(p.width, 16);
    image::ImageIO io(picture.get());
    io.StreamHeaders = true;
    io.SaveToStream(stream, p.fileType);
    ASSERT_EQ(io.LastError(), "");
  }
  const Bytes bytes = stream.Bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "JFIF");
  // Frames chain by their length fields. The PCX tag sits at 12 + the first length, and the TIFF
  // tag another 12 + the PCX length further on.
  const std::size_t pcxAt = 12 + image::GetU32LE(bytes.data() + 8);
  ASSERT_LT(pcxAt + 4, bytes.size());
  EXPECT_EQ(std::string(bytes.begin() + std::ptrdiff_t(pcxAt), bytes.begin() + std::ptrdiff_t(pcxAt + 4)), "PCX2");
  const std::size_t tiffAt = pcxAt + 12 + image::GetU32LE(bytes.data() + pcxAt + 8);
  ASSERT_LT(tiffAt + 4, bytes.size());
  EXPECT_EQ(std::string(bytes.begin() + std::ptrdiff_t(tiffAt), bytes.begin() + std::ptrdiff_t(tiffAt + 4)), "TIFF");

  image::MemoryStream in(bytes);
  for (const auto& p : pictures) {
    image::ImageIO io;
    // Loading four times in order must give back each picture's file type and width.
    io.LoadFromStream(in);
    ASSERT_EQ(io.LastError(), "");
    EXPECT_EQ(io.Params().FileType, p.fileType);
    EXPECT_EQ(io.Image()->Width(), p.width);
  }
  EXPECT_EQ(in.Position(), std::int64_t(bytes.size()));

  // Without the switch the same save writes a bare file.
  auto picture = MakePicture(24, 16);
  image::ImageIO plain(picture.get());
  image::MemoryStream bare;
  plain.SaveToStream(bare, image::ioJPEG);
  // A bare save starts with the SOI's 0xFF rather than a tag.
  EXPECT_EQ(bare.Bytes()[0], 0xFF);
}

TEST(JpegWrite, FrameSavesByExtensionWithParamFields) {
  InitializeFormats();
  image::ImageIO io;
  io.Image()->Allocate(32, 32, image::pf24RGB);
  io.Image()->Fill(0x336699);
  // Param fields are found by name and set from text: "85" is accepted and "101" rejected.
  const image::ParamField* quality = image::FindParamField("JpegQuality");
  ASSERT_NE(quality, nullptr);
  EXPECT_TRUE(quality->saveField);
  EXPECT_TRUE(quality->set(io.Params(), "85"));
  EXPECT_FALSE(quality->set(io.Params(), "101"));
  EXPECT_TRUE(image::FindParamField("JpegProgressive")->set(io.Params(), "true"));
  // JpegWarningTotal must not be marked as a save field.
  EXPECT_FALSE(image::FindParamField("JpegWarningTotal")->saveField);
  const std::string path = TempPath("saved.jpe");
  // The ".jpe" extension must select the JPEG writer, which then has to honour the progressive
  // flag set through the field.
  io.SaveToFile(path);
  ASSERT_FALSE(io.Aborting) << io.LastError();
  const PillowImage pillow = DecodeWithPillow(path, true);
  EXPECT_EQ(pillow.error, "");
  EXPECT_TRUE(pillow.progressive);
}

}  // namespace
}  // namespace lumastamp::formats::jpeg::testing

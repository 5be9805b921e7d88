// The lossless JPEG decoder against an independent encoder, and its refusal
// of tables and scans that would reach past its fixed arrays.
#include <gtest/gtest.h>

#include "formats/dicom/dicom_layout.h"
#include "formats/dicom/dicom_test_support.h"

namespace lumastamp::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using formats::dicom::detail::DecodeLosslessJpeg;
using formats::dicom::detail::LosslessPicture;
using image::ErrorKind;

// 2^30 = 1073741824, passed as the third argument of every DecodeLosslessJpeg call in this file,
// where the largest picture is 16 x 16 samples.
constexpr std::uint64_t kNoLimit = 1u << 30;

// Fields follow EncodeLossless's arguments in order. A restart of 0 writes no restart interval
// segment. pointTransform shifts samples right before coding, and the fixture's expected samples
// are shifted back left, so their low bits are zero.
struct EncodeCase {
  int width, height, components, precision, predictor, restart, pointTransform;
};

TEST(DicomLossless, DecodesWhatTheEncoderWrote) {
  // Each row varies one thing: predictors 1 to 7 at 8 bits, precisions 12 and 16, restart
  // intervals counted in pixels (9 at width 9 restarts every row, 16 at width 8 every second row),
  // three interleaved components, point transform 2, and a single pixel.
  const EncodeCase cases[] = {
      {7, 5, 1, 8, 1, 0, 0},   {7, 5, 1, 8, 2, 0, 0},   {7, 5, 1, 8, 3, 0, 0},  {7, 5, 1, 8, 4, 0, 0},
      {7, 5, 1, 8, 5, 0, 0},   {7, 5, 1, 8, 6, 0, 0},   {7, 5, 1, 8, 7, 0, 0},  {9, 4, 1, 16, 1, 0, 0},
      {9, 4, 1, 16, 7, 0, 0},  {9, 6, 1, 12, 6, 9, 0},  {8, 4, 1, 16, 4, 16, 0}, {6, 3, 3, 8, 1, 0, 0},
      {6, 4, 3, 8, 5, 12, 0},  {5, 5, 1, 12, 1, 0, 2},  {1, 1, 1, 16, 1, 0, 0},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.components << " P" << c.precision
                                      << " predictor " << c.predictor << " restart " << c.restart << " Pt "
                                      << c.pointTransform);
    const LosslessFixture fixture = EncodeLossless(c.width, c.height, c.components, c.precision, c.predictor,
                                                   c.restart, c.pointTransform, 7);
    ASSERT_TRUE(fixture.error.empty()) << fixture.error;
    LosslessPicture picture;
    // An empty string means the decode succeeded.
    EXPECT_EQ(DecodeLosslessJpeg(fixture.codeStream, picture, kNoLimit), "");
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    EXPECT_FALSE(picture.truncated);
    EXPECT_EQ(picture.samples, fixture.samples);
  }
}

TEST(DicomLossless, ColourFileComesOutInItsPlaces) {
  // Three interleaved components go through the DICOM reader. Samples turns pf24RGB's stored blue,
  // green, red bytes back into red, green, blue, so equality with the encoder's samples shows each
  // component lands in its own channel.
  const LosslessFixture fixture = EncodeLossless(6, 3, 3, 8, 1, 0, 0, 3);
  ASSERT_TRUE(fixture.error.empty()) << fixture.error;
  DicomBuilder b("1.2.840.10008.1.2.4.70");
  const DicomResult r = ReadDicomBytes(b.Picture(3, 6, 8, 8, 3, "RGB").Encapsulated({fixture.codeStream}).Bytes());
  EXPECT_EQ(r.error, ErrorKind::None) << r.message;
  EXPECT_EQ(r.format, image::pf24RGB);
  EXPECT_EQ(r.samples, fixture.samples);
}

// Offset of the first segment with `marker` (its 0xFF byte).
std::size_t Segment(const Bytes& stream, std::uint8_t marker) {
  // Starts after the two SOI bytes and steps over each segment by its big-endian length, which
  // counts its own two bytes but not the marker. This only holds before the scan data, and every
  // marker looked up here comes at or before SOS.
  for (std::size_t i = 2; i + 1 < stream.size(); i += 2 + std::size_t(stream[i + 2] << 8 | stream[i + 3]))
    if (stream[i + 1] == marker) return i;
  ADD_FAILURE() << "no segment " << int(marker);
  return 0;
}

struct BrokenCase {
  const char* name;
  std::function<void(Bytes&)> breakIt;
};

TEST(DicomLossless, RefusesValuesBeyondItsTables) {
  const LosslessFixture fixture = EncodeLossless(8, 4, 1, 12, 1, 0, 0, 5);
  ASSERT_TRUE(fixture.error.empty()) << fixture.error;
  // Offsets count from the segment's 0xFF byte. In DHT, +4 is class and table id, +5 to +20 are
  // the 16 code counts (17 codes in all) and +21 is the first symbol. In SOS, +6 is the table
  // selector and +7 the predictor. In SOF3, +4 is precision, +7 and +8 are the width and +9 the
  // component count.
  const BrokenCase cases[] = {
      {"table id 4", [](Bytes& s) { s[Segment(s, 0xC4) + 4] = 0x04; }},
      {"AC table class", [](Bytes& s) { s[Segment(s, 0xC4) + 4] = 0x10; }},
      {"18 codes", [](Bytes& s) { s[Segment(s, 0xC4) + 5 + 15] = 1; }},
      {"symbol 17", [](Bytes& s) { s[Segment(s, 0xC4) + 5 + 16] = 17; }},
      {"table selector 4", [](Bytes& s) { s[Segment(s, 0xDA) + 6] = 0x40; }},
      {"predictor 0", [](Bytes& s) { s[Segment(s, 0xDA) + 7] = 0; }},
      {"precision 17", [](Bytes& s) { s[Segment(s, 0xC3) + 4] = 17; }},
      {"zero width", [](Bytes& s) { s[Segment(s, 0xC3) + 7] = 0, s[Segment(s, 0xC3) + 8] = 0; }},
      {"five components", [](Bytes& s) { s[Segment(s, 0xC3) + 9] = 5; }},
      {"not lossless (SOF0)", [](Bytes& s) { s[Segment(s, 0xC3) + 1] = 0xC0; }},
      {"no Huffman table", [](Bytes& s) { s[Segment(s, 0xC4) + 1] = 0xEE; }},
      {"segment length past the end", [](Bytes& s) { s[Segment(s, 0xC4) + 2] = 0x7F; }},
      {"no start of image", [](Bytes& s) { s[1] = 0; }},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so a marker changed by one case cannot hide a segment from the
    // next.
    Bytes stream = fixture.codeStream;
    c.breakIt(stream);
    LosslessPicture picture;
    EXPECT_NE(DecodeLosslessJpeg(stream, picture, kNoLimit), "");
    EXPECT_TRUE(picture.samples.empty());
  }
}

TEST(DicomLossless, SizeMustMatchTheFile) {
  const LosslessFixture fixture = EncodeLossless(8, 4, 1, 12, 1, 0, 0, 5);
  ASSERT_TRUE(fixture.error.empty()) << fixture.error;
  // Each tuple gets rows, columns or samples per pixel wrong against the 8 x 4 single-component
  // stream. The reader must refuse it as Corrupt and hand out no picture.
  for (const auto& [rows, columns, samples] : {std::tuple{4, 9, 1}, std::tuple{5, 8, 1}, std::tuple{4, 8, 3}}) {
    DicomBuilder b("1.2.840.10008.1.2.4.57");
    const DicomResult r =
        ReadDicomBytes(b.Picture(rows, columns, 16, 12, samples, "RGB").Encapsulated({fixture.codeStream}).Bytes());
    EXPECT_EQ(r.error, ErrorKind::Corrupt) << r.message;
    EXPECT_EQ(r.width, 0);
  }
}

TEST(DicomLossless, CutDataGivesWhatWasDecoded) {
  const LosslessFixture fixture = EncodeLossless(16, 16, 1, 16, 1, 0, 0, 9);
  ASSERT_TRUE(fixture.error.empty()) << fixture.error;
  // Dropping the last 200 bytes removes the end-of-image marker and the tail of the scan data; the
  // test expects the first of the 16 rows to survive.
  Bytes cut(fixture.codeStream.begin(), fixture.codeStream.end() - 200);
  LosslessPicture picture;
  EXPECT_EQ(DecodeLosslessJpeg(cut, picture, kNoLimit), "");
  EXPECT_TRUE(picture.truncated);
  // The first row is whole.
  EXPECT_TRUE(std::equal(fixture.samples.begin(), fixture.samples.begin() + 16, picture.samples.begin()));

  DicomBuilder b("1.2.840.10008.1.2.4.70");
  const DicomResult r = ReadDicomBytes(b.Picture(16, 16, 16, 16).Encapsulated({cut}).Bytes());
  EXPECT_EQ(r.error, ErrorKind::Truncated) << r.message;
  EXPECT_EQ(r.width, 16);
}

}  // namespace
}  // namespace lumastamp::testing

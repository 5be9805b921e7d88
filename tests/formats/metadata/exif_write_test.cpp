// Writing EXIF: JPEG and TIFF round trips checked by exiftool, the loaded
// segment kept while nothing changed, the thumbnail written back in its
// stored orientation, segments that would not fit, GPS and maker notes.
#include <gtest/gtest.h>

#include <algorithm>

#include "exif_test_support.h"
#include "formats/metadata/exif.h"
#include "formats/metadata/exif_block.h"
#include "formats/metadata/exif_layout.h"
#include "formats/formats.h"
#include "formats/jpeg/jpeg.h"
#include "image/image_buffer.h"
#include "image/image_io.h"
#include "support/test_files.h"

namespace lumastamp::formats::metadata::testing {
namespace {

using image::ImageIO;
using image::IOParams;

// Formats are registered before each test, so ImageIO can load and save JPEG and TIFF.
class ExifWrite : public ::testing::Test {
 protected:
  void SetUp() override { InitializeFormats(); }
};

// Walks the marker segments from just after SOI. The walk stops at SOS (0xDA), since compressed
// data follows it, or at any byte that is not 0xFF. It collects only APP1 payloads that
// IsExifPayload accepts.
std::vector<Bytes> ExifSegments(const Bytes& jpeg) {
  std::vector<Bytes> found;
  for (std::size_t p = 2; p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA;) {
    // The big-endian length counts its own two bytes, so the payload runs from p + 4 to p + 2 +
    // length; e.g. FF E1 00 10 gives 14 payload bytes.
    const std::size_t length = std::size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
    // The end is clipped to the file size so a truncated last segment cannot read past the buffer.
    const Bytes payload(jpeg.begin() + std::ptrdiff_t(p + 4), jpeg.begin() + std::ptrdiff_t(std::min(jpeg.size(), p + 2 + length)));
    if (jpeg[p + 1] == 0xE1 && IsExifPayload(payload)) found.push_back(payload);
    p += 2 + length;
  }
  return found;
}

// Every compared tag the original has keeps its value in the copy.
void ExpectFieldsKept(const std::string& original, const std::string& copy, const std::string& except = "") {
  const auto before = ExiftoolValues(original);
  const auto after = ExiftoolValues(copy);
  // Sizes must match before after.at() is used; a failed exiftool run on the copy would give fewer
  // entries.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [tag, value] : before) {
    // Tags the original lacks, and the one the test changed on purpose, are not compared.
    if (value == "-" || tag == except) continue;
    EXPECT_TRUE(SameValue(value, after.at(tag))) << tag << ": '" << value << "' became '" << after.at(tag) << "'";
  }
}

TEST_F(ExifWrite, UnchangedJpegKeepsItsSegmentByteForByte) {
  const std::string source = CorpusPath("jpeg/Canon_40D.jpg");
  ImageIO io;
  io.LoadFromFile(source);
  const std::string copy = TempPath("copy.jpg");
  io.SaveToFile(copy);
  ASSERT_EQ(io.LastError(), "");
  const auto before = ExifSegments(ReadFileBytes(source));
  const auto after = ExifSegments(ReadFileBytes(copy));
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  // With no field changed, the saved APP1 payload must equal the loaded one byte for byte.
  EXPECT_EQ(after[0], before[0]);
}

TEST_F(ExifWrite, ChangedJpegIsRebuiltWithItsFieldsAndThumbnail) {
  const std::string source = CorpusPath("jpeg/Canon_40D.jpg");
  ImageIO io;
  io.LoadFromFile(source);
  // Changing one field forces the segment to be rebuilt from the record, not copied.
  io.Params().ExifCopyright = "(c) Lumastamp test";
  const std::string copy = TempPath("changed.jpg");
  io.SaveToFile(copy);
  ASSERT_EQ(io.LastError(), "");
  EXPECT_EQ(ExifSegments(ReadFileBytes(copy)).size(), 1u);
  ExpectFieldsKept(source, copy, "IFD0:Copyright");
  EXPECT_EQ(RunCommand("exiftool -s3 -IFD0:Copyright '" + copy + "'"), "(c) Lumastamp test\n");
  // Compression 6 in IFD1 shows the thumbnail was written back as JPEG data.
  EXPECT_EQ(RunCommand("exiftool -s3 -n -IFD1:Compression '" + copy + "'"), "6\n");
  ImageIO again;
  again.LoadFromFile(copy);
  ASSERT_TRUE(again.Params().ExifThumbnail && io.Params().ExifThumbnail);
  // The thumbnail read from the copy must match the one loaded from the source in both dimensions.
  EXPECT_EQ(again.Params().ExifThumbnail->Width(), io.Params().ExifThumbnail->Width());
  EXPECT_EQ(again.Params().ExifThumbnail->Height(), io.Params().ExifThumbnail->Height());
  EXPECT_EQ(again.Params().ExifCopyright, "(c) Lumastamp test");
}

TEST_F(ExifWrite, TiffRoundTripKeepsTheFields) {
  const std::string source = TempPath("camera.tif");
  // The corpus has no TIFF with EXIF, so one is made for this run.
  ASSERT_TRUE(MakeCameraTiff(source));
  ImageIO io;
  io.LoadFromFile(source);
  ASSERT_TRUE(io.Params().ExifPresent);
  const std::string copy = TempPath("copy.tif");
  io.SaveToFile(copy);
  ASSERT_EQ(io.LastError(), "");
  ExpectFieldsKept(source, copy);
  // And the copy reads back to the same record.
  ImageIO again;
  again.LoadFromFile(copy);
  // ExifMake is read through the record's image::ExifFields type.
  EXPECT_EQ(static_cast<const image::ExifFields&>(again.Params()).ExifMake, "Canon");
  EXPECT_EQ(again.Params().ExifISOSpeedRatings, io.Params().ExifISOSpeedRatings);
  // The GPS version comes back in the record's dotted form.
  EXPECT_EQ(again.Params().ExifGPSVersionID, "2.2.0.0");
}

TEST_F(ExifWrite, TiffWithoutExifKeepsItsCameraTexts) {
  image::ImageBuffer picture(8, 8, image::pf24RGB);
  ImageIO io(&picture);
  io.Params().ExifCopyright = "Someone";
  io.Params().ExifMake = "Maker";
  const std::string path = TempPath("texts.tif");
  io.SaveToFile(path);
  ASSERT_EQ(io.LastError(), "");
  // Only two lines are expected: the texts reach IFD0, and exiftool prints nothing for
  // ExifVersion, so no ExifIFD version is written.
  EXPECT_EQ(RunCommand("exiftool -s3 -IFD0:Copyright -IFD0:Make -ExifIFD:ExifVersion '" + path + "'"),
            "Someone\nMaker\n");
}

// A record with an upright 20 x 40 thumbnail whose file orientation is 6.
IOParams RecordWithThumbnail(int width, int height, int orientation) {
  IOParams params;
  // Clears the record to its defaults before any EXIF field is set.
  params.ResetInfo();
  params.ExifPresent = true;
  params.TiffOrientation = orientation;
  params.ExifThumbnail = std::make_shared<image::ImageBuffer>(width, height, image::pf24RGB);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = params.ExifThumbnail->Scanline(y) + x * 3;
      // Noise defeats compression, for the segment-size cases.
      const unsigned h = unsigned(x * 7919 + y * 104729) * 2654435761u;
      // The top three bytes of the mixed product become R, G and B, so neighbouring pixels differ
      // widely.
      p[0] = std::uint8_t(h >> 24), p[1] = std::uint8_t(h >> 16), p[2] = std::uint8_t(h >> 8);
    }
  return params;
}

TEST_F(ExifWrite, ThumbnailIsWrittenInItsStoredOrientation) {
  const IOParams params = RecordWithThumbnail(20, 40, 6);
  // The second argument asks for the thumbnail to be included; the oversized-block test compares
  // against the false form once the thumbnail is dropped.
  const Bytes payload = BuildExifPayload(params, true);
  const std::string path = TempPath("thumb.exif");
  // exiftool reads a bare TIFF; the payload without "Exif\0\0" is one.
  WriteFileBytes(path, std::span(payload).subspan(6));
  // exiftool extracts the thumbnail bytes, and Python's PIL decodes them and prints "WxH".
  const std::string size =
      RunCommand(std::string(LUMASTAMP_PYTHON) +
                 " -c \"import io,subprocess,sys; from PIL import Image; "
                 "b=subprocess.run(['exiftool','-b','-ThumbnailImage',sys.argv[1]],capture_output=True).stdout; "
                 "print('%dx%d' % Image.open(io.BytesIO(b)).size)\" '" + path + "'");
  // Orientation 6 turns the picture a quarter turn, so the upright 20 x 40 thumbnail is stored as
  // 40 x 20.
  EXPECT_EQ(size, "40x20\n");
  IOParams back;
  // Parsing turns it back upright.
  ASSERT_TRUE(ParseExifPayload(payload, back));
  ASSERT_TRUE(back.ExifThumbnail);
  EXPECT_EQ(back.ExifThumbnail->Width(), 20);
  EXPECT_EQ(back.ExifThumbnail->Height(), 40);
}

TEST_F(ExifWrite, NoThumbnailMeansNoSecondDirectory) {
  IOParams params;
  params.ResetInfo();
  params.ExifPresent = true;
  const Bytes payload = BuildExifPayload(params, true);
  ASSERT_GT(payload.size(), 14u);
  const std::uint32_t ifd0 = image::GetU32LE(payload.data() + 10);
  const std::uint32_t entries = image::GetU16LE(payload.data() + 6 + ifd0);
  EXPECT_EQ(image::GetU32LE(payload.data() + 6 + ifd0 + 2 + 12 * entries), 0u);
  // The header's offset at 10 locates IFD0; its next offset must be 0 and the payload must end
  // with it. E.g. IFD0 at 8 with 3 entries puts the next offset at 6 + 8 + 38 = 52 and the size at
  // 56.
  EXPECT_EQ(payload.size(), 6 + ifd0 + 2 + 12 * entries + 4);
}

TEST_F(ExifWrite, OversizedBlockDropsTheThumbnailThenKeepsTheLoadedSegment) {
  // A 400 x 400 noise thumbnail makes the full block larger than one segment can hold.
  IOParams params = RecordWithThumbnail(400, 400, 1);
  // A minimal loaded segment: prefix, little-endian header, and a first-directory offset of 0.
  const Bytes loaded = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0, 0, 0, 0};
  params.JpegMarkers.Append(0xE1, loaded);
  params.ExifCopyright = "changed";
  ASSERT_GT(BuildExifPayload(params, true).size(), image::kMaxSegmentPayload);
  // The first fallback drops the thumbnail. The result must fit and equal the thumbnail-free
  // build.
  jpeg::RebuildMetadataSegments(params, &JpegExifCodec());
  ASSERT_EQ(params.JpegMarkers.Count(), 1);
  const auto rebuilt = params.JpegMarkers.Payload(0);
  EXPECT_LE(rebuilt.size(), image::kMaxSegmentPayload);
  EXPECT_EQ(Bytes(rebuilt.begin(), rebuilt.end()), BuildExifPayload(params, false));

  // 70,000 characters overflow even without the thumbnail, since a segment's 16-bit length caps
  // its payload.
  params.ExifImageDescription.assign(70000, 'x');
  params.JpegMarkers.Clear();
  // The loaded segment is restored so the rebuild starts from it again; it must then come back
  // unchanged.
  params.JpegMarkers.Append(0xE1, loaded);
  jpeg::RebuildMetadataSegments(params, &JpegExifCodec());
  ASSERT_EQ(params.JpegMarkers.Count(), 1);
  EXPECT_EQ(Bytes(params.JpegMarkers.Payload(0).begin(), params.JpegMarkers.Payload(0).end()), loaded);
}

TEST_F(ExifWrite, GpsDirectoryOnlyWithAVersion) {
  IOParams params;
  params.ResetInfo();
  params.ExifPresent = true;
  params.ExifGPSLatitudeRef = "N";
  params.ExifGPSLatitude = {41, 23, 30};
  IOParams back;
  // Without a GPS version the GPS fields are not written, so the latitude reads back empty and
  // zero.
  ASSERT_TRUE(ParseExifPayload(BuildExifPayload(params, false), back));
  EXPECT_EQ(back.ExifGPSLatitudeRef, "");
  EXPECT_EQ(back.ExifGPSLatitude[0], 0);

  params.ExifGPSVersionID = "2.2.0.0";
  params.ExifGPSAltitudeRef = "1";
  // With a version set, the whole GPS directory round-trips.
  ASSERT_TRUE(ParseExifPayload(BuildExifPayload(params, false), back));
  EXPECT_EQ(back.ExifGPSVersionID, "2.2.0.0");
  EXPECT_EQ(back.ExifGPSLatitudeRef, "N");
  EXPECT_EQ(back.ExifGPSLatitude, params.ExifGPSLatitude);
  EXPECT_EQ(back.ExifGPSAltitudeRef, "1");
  EXPECT_EQ(back.ExifGPSLongitudeRef, "");  // written empty, read back empty
}

// A source with only a GPS version and a camera make: the rebuilt block
// holds those, the field set since, and nothing a record merely starts
// with (no position 0 N 0 E, no altitude, no zero white point, no f/1.0).
TEST_F(ExifWrite, RebuiltBlockHoldsOnlyWhatWasReadOrSet) {
  IOParams source;
  source.ResetInfo();
  source.ExifPresent = true;
  source.ExifGPSVersionID = "2.2.0.0";
  source.ExifMake = "Camera";
  IOParams read;
  // The first round trip fills ExifTagsRead with what the parse actually found.
  ASSERT_TRUE(ParseExifPayload(BuildExifPayload(source, false), read));
  read.ExifArtist = "Set Later";
  IOParams back;
  ASSERT_TRUE(ParseExifPayload(BuildExifPayload(read, false), back));
  const std::vector<std::uint32_t> expected = {
      detail::TagKey(detail::Where::Ifd0, 271),  // Make
      detail::TagKey(detail::Where::Ifd0, 315),  // Artist
  };
  // Only Make and Artist are listed, in that order. GPSVersionID is not in the list, yet it
  // survives the round trip below.
  EXPECT_EQ(back.ExifTagsRead, expected);
  EXPECT_EQ(back.ExifGPSVersionID, "2.2.0.0");
  EXPECT_EQ(back.ExifGPSAltitudeRef, "");
  const std::string path = TempPath("read_or_set.jpg");
  {
    ImageIO io;
    // Saving needs a real image; an 8 x 8 one is enough.
    ASSERT_TRUE(io.Image()->Allocate(8, 8, image::pf24RGB));
    io.Params() = read;
    io.SaveToFile(path);
    ASSERT_TRUE(io.Ok()) << io.LastError();
  }
  // -a keeps duplicate tags and -G1 names each tag's directory, so every written tag shows up.
  const std::string tags = test_support::RunCommand("exiftool -a -G1 -s -EXIF:all '" + path + "'");
  // These are tags that default record values would produce; none may appear.
  for (const char* invented : {"GPSLatitude", "GPSAltitude", "GPSTimeStamp", "WhitePoint", "MaxApertureValue",
                               "SubjectDistance", "FileSource", "SceneType", "BrightnessValue"})
    EXPECT_EQ(tags.find(invented), std::string::npos) << invented << " invented:\n" << tags;
  EXPECT_NE(tags.find("GPSVersionID"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Set Later"), std::string::npos) << tags;
}

TEST_F(ExifWrite, RealsSignsAndSpecialTextsSurviveTheBlock) {
  IOParams params;
  params.ResetInfo();
  params.ExifPresent = true;
  // 1/200 must come back exactly as 0.005.
  params.ExifExposureTime = 1.0 / 200;
  params.ExifExposureBiasValue = -0.5;
  params.ExifGPSVersionID = "2.2.0.0";
  params.ExifGPSAltitude = 5000.25;  // numerator too large for 1,000,000
  params.ExifVersion = "0230";
  // The length is given so the NUL padding of the 8-byte code is kept.
  params.ExifUserCommentCode = std::string("ASCII\0\0\0", 8);
  params.ExifUserComment = "a comment";
  // A UTF-16 title with a non-ASCII letter.
  params.ExifXPTitle = u"T\u00EFtle";
  params.ExifRating = 3;
  params.SetExifXResolution(299.9);
  IOParams back;
  ASSERT_TRUE(ParseExifPayload(BuildExifPayload(params, false), back));
  EXPECT_DOUBLE_EQ(back.ExifExposureTime, 0.005);
  EXPECT_DOUBLE_EQ(back.ExifExposureBiasValue, -0.5);
  EXPECT_DOUBLE_EQ(back.ExifGPSAltitude, 5000.25);
  EXPECT_EQ(back.ExifVersion, "0230");
  EXPECT_EQ(back.ExifUserCommentCode, params.ExifUserCommentCode);
  EXPECT_EQ(back.ExifUserComment, "a comment");
  EXPECT_EQ(back.ExifXPTitle, params.ExifXPTitle);
  EXPECT_EQ(back.ExifRating, 3);
  // Resolution is stored as a whole number; DpiX follows it.
  EXPECT_EQ(back.ExifXResolution(), 299);
  // The DPI read back matches the truncated resolution, 299 rather than 299.9.
  EXPECT_EQ(back.DpiX(), 299);
  EXPECT_EQ(back.ExifExposureMode, -1);  // not written while -1
}

TEST_F(ExifWrite, MakerNoteIsCarriedWithItsDataAndSmallEntriesOnly) {
  // Record form: 3 entries; one inline, one with 16 bytes of data, one with
  // 2,000 bytes, which a rebuilt note leaves out.
  Bytes note(2 + 12 * 3, 0);
  image::PutU16LE(note.data(), 3);
  // Writes entry i in the 12-byte directory layout.
  const auto put = [&](int i, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    std::uint8_t* p = note.data() + 2 + 12 * i;
    image::PutU16LE(p, tag);
    image::PutU16LE(p + 2, type);
    image::PutU32LE(p + 4, count);
    image::PutU32LE(p + 8, value);
  };
  put(0, 1, 3, 1, 42);
  // Offsets inside the note count from the note's start, so the 16 bytes begin at 2 + 36 = 38.
  put(1, 2, 7, 16, std::uint32_t(note.size()));
  for (int i = 0; i < 16; ++i) note.push_back(std::uint8_t(i + 1));
  // The 2,000-byte value starts at 38 + 16 = 54.
  put(2, 3, 7, 2000, std::uint32_t(note.size()));
  note.resize(note.size() + 2000, 0x55);
  IOParams params;
  params.ResetInfo();
  params.ExifPresent = true;
  params.ExifMakerNote = note;
  IOParams back;
  ASSERT_TRUE(ParseExifPayload(BuildExifPayload(params, false), back));
  const Bytes& got = back.ExifMakerNote;
  ASSERT_GE(got.size(), 2u + 24 + 16);
  // The rebuilt note keeps 2 of the 3 entries.
  EXPECT_EQ(image::GetU16LE(got.data()), 2);
  // The inline value 42 sits at byte 8 of the first entry.
  EXPECT_EQ(image::GetU16LE(got.data() + 2 + 8), 42);
  // The second entry's offset still counts from the note's start, and its 16 bytes must be copied
  // intact.
  const std::uint32_t at = image::GetU32LE(got.data() + 2 + 12 + 8);
  ASSERT_LE(at + 16, got.size());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[at + std::size_t(i)], i + 1);
}

// exiftool's lines for the groups of EXIF directories, sorted.
std::vector<std::string> ExifGroupLines(const std::string& path, const std::vector<std::string>& groups) {
  // -a keeps duplicates and -G1 prefixes each line with its directory group in brackets.
  const std::string out = RunCommand("exiftool -a -G1 -s '" + path + "'");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only lines ending in a newline are taken; exiftool ends its output with one.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    for (const std::string& group : groups)
      if (line.rfind("[" + group + "]", 0) == 0) lines.push_back(line);
  }
  // Sorting makes the comparison ignore the order in which tags are written.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Tags the record has no field for, as a camera writes them (in a
// big-endian block): through a TIFF and back into a rebuilt JPEG block each
// keeps its value, the Interop directory included, and no orientation is
// made up for a source without one.
TEST_F(ExifWrite, TagsWithoutAFieldSurviveTiffAndRebuiltBlocks) {
  const std::string source = TempPath("unmodelled.jpg"), tiff = TempPath("unmodelled.tif"),
                    back = TempPath("unmodelled_back.jpg");
  {
    // A plain JPEG is saved first for exiftool to add tags to.
    image::ImageBuffer picture(16, 8, image::pf24RGB);
    ImageIO io(&picture);
    io.SaveToFile(source);
    ASSERT_TRUE(io.Ok()) << io.LastError();
  }
  int status = 0;
  const std::string made = RunCommand(
      "exiftool -q -overwrite_original -Make=Lumacam -ExposureTime=1/125 -ExifVersion=0232 "
      "-ComponentsConfiguration#='1 2 3 0' -CustomRendered#=1 -UserComment='A cat on a chair' -SubjectArea#='8 4' "
      "-InteropIndex=R98 -InteropVersion=0100 -GPSVersionID=2.3.0.0 -GPSLatitude=48.8584 -GPSLatitudeRef=N "
      "-GPSProcessingMethod=GPS -GPSDifferential#=1 '" + source + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  // Confirms the source block is big-endian, so the copies must convert byte order.
  ASSERT_EQ(RunCommand("exiftool -s3 -ExifByteOrder '" + source + "'"), "Big-endian (Motorola, MM)\n");
  const std::vector<std::string> groups = {"ExifIFD", "InteropIFD", "GPS"};
  const std::vector<std::string> want = ExifGroupLines(source, groups);
  // Each tag without a record field must be in the source, or the comparisons below would prove
  // nothing.
  for (const char* tag : {"ComponentsConfiguration", "CustomRendered", "SubjectArea", "InteropIndex",
                          "InteropVersion", "GPSProcessingMethod", "GPSDifferential", "UserComment"})
    ASSERT_TRUE(std::any_of(want.begin(), want.end(), [&](const std::string& l) { return l.find(tag) != l.npos; }))
        << tag << " missing from the source";

  ImageIO io;
  io.LoadFromFile(source);
  io.SaveToFile(tiff);
  ASSERT_TRUE(io.Ok()) << io.LastError();
  // The TIFF copy must carry the same ExifIFD, InteropIFD and GPS lines.
  EXPECT_EQ(ExifGroupLines(tiff, groups), want);
  // exiftool prints nothing, so no Orientation was added.
  EXPECT_EQ(RunCommand("exiftool -s3 -Orientation '" + tiff + "'"), "");

  ImageIO again;
  again.LoadFromFile(tiff);
  again.Params().ExifArtist = "Set Later";  // the block is rebuilt from the record
  again.SaveToFile(back);
  ASSERT_TRUE(again.Ok()) << again.LastError();
  // Artist lives in IFD0, which is not among the compared groups, so the lines must still match
  // after the rebuild.
  EXPECT_EQ(ExifGroupLines(back, groups), want);
  EXPECT_EQ(RunCommand("exiftool -s3 -Artist '" + back + "'"), "Set Later\n");

  // A comment changed since it was read is written from its fields.
  again.Params().ExifUserComment = "Another cat";
  // Saving again after the record change must write the new comment.
  again.SaveToFile(back);
  ASSERT_TRUE(again.Ok()) << again.LastError();
  EXPECT_EQ(RunCommand("exiftool -s3 -UserComment '" + back + "'"), "Another cat\n");
}

}  // namespace
}  // namespace lumastamp::formats::metadata::testing

// Reading EXIF: corpus files against exiftool field by field, the
// thumbnail, orientation, and hand-made hostile blocks.
#include <gtest/gtest.h>

#include <functional>

#include "exif_test_support.h"
#include "formats/metadata/exif.h"
#include "formats/metadata/exif_block.h"
#include "formats/formats.h"
#include "image/image_buffer.h"
#include "image/image_io.h"

namespace lumastamp::formats::metadata::testing {
namespace {

using image::ImageIO;
using image::IOParams;

// Checks the EXIF reader two ways: corpus JPEGs and a generated camera TIFF are compared tag by
// tag with what exiftool prints, and hand-built payloads test the thumbnail, orientation, user
// comment and damaged input. ExifTest registers the formats before each test; the parameterised
// fixtures CorpusJpeg and HostileBlock inherit it. Hostile payloads come from PayloadBuilder,
// which appends blobs and directories and returns the offset at which each one landed, so later
// directories can point at earlier ones. Each HostileCase says whether ParseExifPayload should
// accept the block and what may still be read from it.
class ExifTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeFormats(); }
};

void ExpectSameAsExiftool(const std::string& path, const IOParams& params) {
  // The size check comes before the loop because each tag is then looked up with at(), which
  // throws instead of failing cleanly if exiftool printed nothing for a tag.
  const auto theirs = ExiftoolValues(path);
  ASSERT_EQ(theirs.size(), ComparedTags().size()) << "exiftool did not answer for " << path;
  for (const ComparedTag& tag : ComparedTags()) {
    const std::string ours = tag.ours(params);
    EXPECT_TRUE(SameValue(theirs.at(tag.exiftoolTag), ours))
        << path << " " << tag.exiftoolTag << ": exiftool '" << theirs.at(tag.exiftoolTag) << "', ours '" << ours << "'";
  }
}

class CorpusJpeg : public ExifTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CorpusJpeg, FieldsMatchExiftool) {
  const std::string path = CorpusPath(GetParam());
  ImageIO io;
  io.ParamsFromFile(path);
  ASSERT_EQ(io.LastError(), "");
  EXPECT_TRUE(io.Params().ExifPresent);
  ExpectSameAsExiftool(path, io.Params());
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusJpeg,
                         ::testing::Values("jpeg/Canon_40D.jpg", "jpeg/BlueSquare.jpg", "jpeg/cat.jpg",
                                           "jpeg/landscape_6.jpg", "jpeg/portrait_2.jpg"));

TEST_F(ExifTest, TiffWithExifDirectoriesMatchesExiftool) {
  const std::string path = TempPath("camera.tif");
  ASSERT_TRUE(MakeCameraTiff(path));
  ImageIO io;
  io.LoadFromFile(path);
  ASSERT_EQ(io.LastError(), "");
  EXPECT_TRUE(io.Params().ExifPresent);
  EXPECT_EQ(io.Params().ExifMake, "Canon");
  ExpectSameAsExiftool(path, io.Params());
}

TEST_F(ExifTest, ThumbnailHasTheEmbeddedJpegsSizeAndCanReplaceThePicture) {
  const std::string path = CorpusPath("jpeg/Canon_40D.jpg");
  bool ok = false;
  // Pillow decodes the thumbnail bytes that exiftool extracts and prints their size as "WxH" plus
  // a newline, the same form built on the expected side below.
  const std::string size = RunCommand(std::string(LUMASTAMP_PYTHON) +
                                          " -c \"import io,subprocess,sys; from PIL import Image; "
                                          "b=subprocess.run(['exiftool','-b','-ThumbnailImage',sys.argv[1]],"
                                          "capture_output=True).stdout; print('%dx%d' % Image.open(io.BytesIO(b)).size)\" '" +
                                          path + "'");
  ok = !size.empty();
  ASSERT_TRUE(ok);
  ImageIO io;
  io.LoadFromFile(path);
  ASSERT_TRUE(io.Params().ExifThumbnail);
  const image::ImageBuffer& thumbnail = *io.Params().ExifThumbnail;
  EXPECT_EQ(std::to_string(thumbnail.Width()) + "x" + std::to_string(thumbnail.Height()) + "\n", size);

  ImageIO thumb;
  // With this flag set the load yields the embedded thumbnail as the picture itself, so its size
  // must equal the ExifThumbnail read above.
  thumb.Params().SetGetExifThumbnail(true);
  thumb.LoadFromFile(path);
  ASSERT_EQ(thumb.LastError(), "");
  EXPECT_EQ(thumb.Image()->Width(), thumbnail.Width());
  EXPECT_EQ(thumb.Image()->Height(), thumbnail.Height());
}

TEST_F(ExifTest, AutoOrientationTurnsThePictureAndLeavesItUpright) {
  const std::string path = CorpusPath("jpeg/landscape_6.jpg");
  ImageIO plain;
  plain.LoadFromFile(path);
  ImageIO turned;
  turned.Params().JpegAutoOrientation = true;
  turned.LoadFromFile(path);
  ASSERT_EQ(turned.LastError(), "");
  // The plain load keeps the stored orientation 6, and the turned load swaps width and height: a
  // 90 degree turn.
  EXPECT_EQ(plain.Params().TiffOrientation, 6);
  EXPECT_EQ(turned.Image()->Width(), plain.Image()->Height());
  EXPECT_EQ(turned.Image()->Height(), plain.Image()->Width());
  // Saved again, the picture must not be turned a second time by viewers.
  EXPECT_EQ(turned.Params().TiffOrientation, 1);
}

// ---------------------------------------------------------------- payloads

// A 40 x 20 JPEG: wider than tall, so turning shows.
Bytes SmallJpeg(int width, int height) {
  // Red grows with x and green with y, so a turn or a flip changes the pixels. The uint8_t casts
  // wrap: at 401 wide, x = 43 gives 258, stored as 2.
  image::ImageBuffer picture(width, height, image::pf24RGB);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = picture.Scanline(y) + x * 3;
      p[0] = std::uint8_t(x * 6), p[1] = std::uint8_t(y * 12), p[2] = 200;
    }
  ImageIO io(&picture);
  image::MemoryStream out;
  io.SaveToStream(out, image::ioJPEG);
  return out.TakeBytes();
}

TEST_F(ExifTest, OrientationSixTurnsTheThumbnailEvenWithoutAutoOrientation) {
  PayloadBuilder b;
  const Bytes jpeg = SmallJpeg(40, 20);
  const std::uint32_t at = b.Append(jpeg);
  // IFD1 holds the thumbnail: compression 6 marks it as JPEG, 513 and 514 give its offset and
  // length. IFD0 carries only orientation 6 and links to IFD1 as its next directory.
  const std::uint32_t ifd1 = b.AppendDirectory({{259, 3, 1, 6}, {513, 4, 1, at}, {514, 4, 1, std::uint32_t(jpeg.size())}});
  b.SetFirstDirectory(b.AppendDirectory({{274, 3, 1, 6}}, ifd1));
  IOParams params;
  ASSERT_TRUE(ParseExifPayload(b.Payload(), params));
  EXPECT_EQ(params.TiffOrientation, 6);
  ASSERT_TRUE(params.ExifThumbnail);
  // The 40 x 20 JPEG comes back 20 x 40, turned by orientation 6 although JpegAutoOrientation was
  // never set on these params.
  EXPECT_EQ(params.ExifThumbnail->Width(), 20);
  EXPECT_EQ(params.ExifThumbnail->Height(), 40);
}

TEST_F(ExifTest, UserCommentSplitsIntoCodeAndText) {
  PayloadBuilder b;
  // UserComment is an UNDEFINED (type 7) value whose first 8 bytes name the character code, so 13
  // bytes = 8 of code + 5 of "hello"; the explicit length keeps the embedded zeros in the string.
  const std::string comment("ASCII\0\0\0hello", 13);
  const std::uint32_t text = b.Append(std::span(reinterpret_cast<const std::uint8_t*>(comment.data()), comment.size()));
  const std::uint32_t exif = b.AppendDirectory({{37510, 7, 13, text}});
  b.SetFirstDirectory(b.AppendDirectory({{34665, 4, 1, exif}}));
  IOParams params;
  ASSERT_TRUE(ParseExifPayload(b.Payload(), params));
  EXPECT_EQ(params.ExifUserCommentCode, std::string("ASCII\0\0\0", 8));
  EXPECT_EQ(params.ExifUserComment, "hello");
  // With no IFD1 the reader still sets ExifThumbnail, but to an empty buffer, which is what
  // noThumbnail checks in the hostile cases.
  EXPECT_TRUE(params.ExifThumbnail && params.ExifThumbnail->IsEmpty());
}

struct HostileCase {
  const char* name;
  // A function rather than bytes so each run builds a fresh payload.
  std::function<Bytes()> payload;
  bool accepted;                                 // the parse returns true
  std::function<void(const IOParams&)> check;    // what could be read
};

// Takes the vector by value and returns the cut copy; used here only to shorten.
Bytes Truncated(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

std::vector<HostileCase> HostileCases() {
  const auto none = [](const IOParams&) {};
  const auto noThumbnail = [](const IOParams& p) {
    EXPECT_TRUE(p.ExifThumbnail && p.ExifThumbnail->IsEmpty());
  };
  return {
      {"NotExif", [] { return Bytes{'E', 'x', 'i', 'x', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0}; }, false, none},
      {"HeaderCut", [] { return Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42}; }, false, none},
      {"FirstDirectoryPastTheEnd",
       [] {
         PayloadBuilder b;
         // An offset far past the payload: parsing still succeeds, with no directory read and an
         // empty thumbnail.
         b.SetFirstDirectory(0xFFFFFFF0);
         return b.Payload();
       },
       true, noThumbnail},
      {"EntryCountPastTheEnd",
       [] {
         PayloadBuilder b;
         // Make as ASCII with count 4 fits in the entry's own 4 value bytes; read little-endian
         // they are 'c', 'o', 'n', 0.
         const std::uint32_t at = b.AppendDirectory({{271, 2, 4, 0x006E6F63}});  // "con"
         Bytes bytes = b.Payload();
         // The 6 skips the leading Exif header so the write lands on the directory's entry count;
         // with 0xFFFF entries claimed, the one real entry must still be read.
         image::PutU16LE(bytes.data() + 6 + at, 0xFFFF);
         return bytes;
       },
       true, [](const IOParams& p) { EXPECT_EQ(p.ExifMake, "con"); }},
      {"ExifDirectoryIsTheImageDirectory",
       [] {
         PayloadBuilder b;
         // Directory at offset 8 names itself as EXIF and GPS directory and
         // as the next one.
         b.AppendDirectory({{34665, 4, 1, 8}, {34853, 4, 1, 8}, {37385, 3, 1, 16}}, 8);
         // The test can only finish if the reader stops following a directory that points back to
         // itself; Flash 16 shows the entries were still read.
         return b.Payload();
       },
       true, [](const IOParams& p) { EXPECT_EQ(p.ExifFlash, 16); }},
      {"ExifDirectoryPastTheEnd",
       [] {
         PayloadBuilder b;
         b.AppendDirectory({{34665, 4, 1, 0x7FFFFFFF}, {34853, 4, 1, 0xFFFFFFFF}});
         return b.Payload();
       },
       true, [](const IOParams& p) { EXPECT_TRUE(p.ExifVersion.empty()); }},
      {"TextCountOverflows",
       [] {
         PayloadBuilder b;
         // ASCII counts near 2^32 must not wrap when added to the offset; Make is left empty
         // rather than read from a wrapped range.
         b.AppendDirectory({{271, 2, 0xFFFFFFFF, 8}, {272, 2, 0x80000001, 8}});
         return b.Payload();
       },
       true, [](const IOParams& p) { EXPECT_EQ(p.ExifMake, ""); }},
      {"RationalCountOverflows",
       [] {
         PayloadBuilder b;
         // ExposureTime's 0x20000001 RATIONALs of 8 bytes each come to 0x100000008 bytes, which
         // wraps to 8 in 32 bits; ISO's 0xFFFFFFFF SHORTs wrap the same way at 2 bytes each.
         const std::uint32_t exif = b.AppendDirectory({{33434, 5, 0x20000001, 8}, {34855, 3, 0xFFFFFFFF, 8}});
         // WhitePoint's 0x40000000 RATIONALs wrap to 0 bytes in 32 bits, and the offset lies near
         // the top of the range; WhitePoint[0] must stay 0.
         b.SetFirstDirectory(b.AppendDirectory({{34665, 4, 1, exif}, {318, 5, 0x40000000, 0xFFFFFFF8}}));
         return b.Payload();
       },
       true, [](const IOParams& p) { EXPECT_EQ(p.ExifWhitePoint[0], 0); }},
      {"ThumbnailOffsetPastTheEnd",
       [] {
         PayloadBuilder b;
         // Offset plus length overflows 32 bits here, so a bounds check done by adding the two
         // would pass.
         const std::uint32_t ifd1 = b.AppendDirectory({{513, 4, 1, 0xFFFFFF00}, {514, 4, 1, 0x1000}});
         b.SetFirstDirectory(b.AppendDirectory({}, ifd1));
         return b.Payload();
       },
       true, noThumbnail},
      {"ThumbnailLengthPastTheEnd",
       [] {
         PayloadBuilder b;
         const std::uint32_t ifd1 = b.AppendDirectory({{513, 4, 1, 8}, {514, 4, 1, 0xFFFFFFFF}});
         b.SetFirstDirectory(b.AppendDirectory({}, ifd1));
         return b.Payload();
       },
       true, noThumbnail},
      {"ThumbnailIsNotAJpeg",
       [] {
         PayloadBuilder b;
         // 300 bytes of 0xAB within bounds but not a JPEG: the decode fails and the thumbnail
         // stays empty.
         const Bytes junk(300, 0xAB);
         const std::uint32_t at = b.Append(junk);
         const std::uint32_t ifd1 = b.AppendDirectory({{513, 4, 1, at}, {514, 4, 1, 300}});
         b.SetFirstDirectory(b.AppendDirectory({}, ifd1));
         return b.Payload();
       },
       true, noThumbnail},
      {"ThumbnailLargerThan400",
       [] {
         PayloadBuilder b;
         // One pixel wider than the 400 the case name gives, so the decoded thumbnail is dropped.
         const Bytes jpeg = SmallJpeg(401, 8);
         const std::uint32_t at = b.Append(jpeg);
         const std::uint32_t ifd1 = b.AppendDirectory({{513, 4, 1, at}, {514, 4, 1, std::uint32_t(jpeg.size())}});
         b.SetFirstDirectory(b.AppendDirectory({}, ifd1));
         return b.Payload();
       },
       true, noThumbnail},
      {"ThumbnailJpegCutShort",
       [] {
         PayloadBuilder b;
         const Bytes jpeg = SmallJpeg(40, 20);
         const std::uint32_t at = b.Append(Truncated(jpeg, jpeg.size() / 2));
         const std::uint32_t ifd1 = b.AppendDirectory({{513, 4, 1, at}, {514, 4, 1, std::uint32_t(jpeg.size() / 2)}});
         b.SetFirstDirectory(b.AppendDirectory({}, ifd1));
         return b.Payload();
       },
       true, none},
      {"UncompressedThumbnailWithBogusSize",
       [] {
         PayloadBuilder b;
         // Tags 256, 257, 273 and 277 describe an uncompressed strip thumbnail whose width and
         // height, 0xFFFFFFFF each, would need far more bytes than the payload holds.
         const std::uint32_t ifd1 = b.AppendDirectory(
             {{256, 4, 1, 0xFFFFFFFF}, {257, 4, 1, 0xFFFFFFFF}, {273, 4, 1, 8}, {277, 3, 1, 3}});
         b.SetFirstDirectory(b.AppendDirectory({}, ifd1));
         return b.Payload();
       },
       true, noThumbnail},
      {"MakerNoteWithTooManyEntries",
       [] {
         PayloadBuilder b;
         // The count word claims 300 entries of 12 bytes each; with 37500 (MakerNote) present, the
         // expected result is an empty ExifMakerNote.
         Bytes note(2 + 12 * 300, 0);
         image::PutU16LE(note.data(), 300);
         const std::uint32_t at = b.Append(note);
         const std::uint32_t exif = b.AppendDirectory({{37500, 7, std::uint32_t(note.size()), at}});
         b.SetFirstDirectory(b.AppendDirectory({{34665, 4, 1, exif}}));
         return b.Payload();
       },
       true, [](const IOParams& p) { EXPECT_TRUE(p.ExifMakerNote.empty()); }},
      {"MakerNoteEntriesPointingOutside",
       [] {
         PayloadBuilder b;
         Bytes note(2 + 12 * 3, 0);
         image::PutU16LE(note.data(), 3);
         // Writes one 12-byte maker note entry little-endian: tag, type, count, then value or
         // offset.
         const auto put = [&](int i, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
           std::uint8_t* p = note.data() + 2 + 12 * i;
           image::PutU16LE(p, tag);
           image::PutU16LE(p + 2, type);
           image::PutU32LE(p + 4, count);
           image::PutU32LE(p + 8, value);
         };
         put(0, 1, 3, 1, 7);                     // inline: kept
         put(1, 2, 4, 0x40000000, 8);            // 4 GiB of LONGs: left out
         put(2, 3, 2, 100, 0xFFFFFF00);          // past the end: left out
         const std::uint32_t at = b.Append(note);
         const std::uint32_t exif = b.AppendDirectory({{37500, 7, std::uint32_t(note.size()), at}});
         b.SetFirstDirectory(b.AppendDirectory({{34665, 4, 1, exif}}));
         return b.Payload();
       },
       true,
       [](const IOParams& p) {
         // 14 bytes = a 2-byte count + one 12-byte entry; a count of 1 means only the inline entry
         // survived.
         ASSERT_GE(p.ExifMakerNote.size(), 14u);
         EXPECT_EQ(image::GetU16LE(p.ExifMakerNote.data()), 1);
       }},
  };
}

class HostileBlock : public ExifTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileBlock, GivesWhatCouldBeReadAndNothingElse) {
  const HostileCase& c = GetParam();
  IOParams params;
  // Clears earlier state so ExifPresent reflects this parse alone; it must match whether the parse
  // returned true.
  params.ResetInfo();
  EXPECT_EQ(ParseExifPayload(c.payload(), params), c.accepted);
  EXPECT_EQ(params.ExifPresent, c.accepted);
  c.check(params);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileBlock, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumastamp::formats::metadata::testing

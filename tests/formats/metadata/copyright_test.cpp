// The copyright editor: the EXIF, IPTC and XMP edits keep every other
// item's bytes, and damaged blocks are refused without a read past them.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/metadata/copyright.h"
#include "formats/metadata/exif_block.h"
#include "formats/metadata/xmp.h"
#include "image/image_io.h"
#include "support/test_files.h"

namespace lumastamp::formats::metadata::testing {
namespace {

using test_support::CorpusPath;

TEST(CopyrightFieldsTest, ExifEditKeepsEveryOtherOffset) {
  // A big-endian structure with Artist out of line and no Copyright.
  std::vector<std::uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8,
                                    0, 1,                                                  // one entry
                                    0x01, 0x3B, 0, 2, 0, 0, 0, 8, 0, 0, 0, 26,             // Artist, 8 bytes at 26
                                    0, 0, 0, 0,                                            // no next directory
                                    'A', 'n', 'n', ' ', 'S', 'm', 'i', '\0'};
  const auto added = WithExifCopyright(tiff, "Rights 2024");
  ASSERT_TRUE(added);
  image::IOParams params;
  std::vector<std::uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), added->begin(), added->end());
  ASSERT_TRUE(ParseExifPayload(payload, params));
  EXPECT_EQ(params.ExifArtist, "Ann Smi");
  EXPECT_EQ(params.ExifCopyright, "Rights 2024");
  // Shorter text again: written where the old one was.
  const auto shorter = WithExifCopyright(*added, "R");
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->size(), added->size());
  params = {};
  payload.resize(6);
  payload.insert(payload.end(), shorter->begin(), shorter->end());
  ASSERT_TRUE(ParseExifPayload(payload, params));
  EXPECT_EQ(params.ExifCopyright, "R");
  EXPECT_EQ(params.ExifArtist, "Ann Smi");

  // Damaged structures are refused, not read past their end.
  for (std::size_t cut : {std::size_t(3), std::size_t(9), std::size_t(20)})
    EXPECT_FALSE(WithExifCopyright(std::span(tiff).first(cut), "x")) << cut;
}

TEST(CopyrightFieldsTest, TruncatedSegmentsFromRealFilesAreSafe) {
  // Every cut of a real EXIF block and Photoshop IPTC block: an edit or a
  // clean refusal, never a read past the end (the sanitizer build checks).
  InitializeFormats();
  for (const char* name : {"jpeg/BlueSquare.jpg", "jpeg/Canon_40D.jpg"}) {
    image::ImageIO io;
    io.ParamsFromFile(CorpusPath(name));
    const image::MarkerList& markers = io.Params().JpegMarkers;
    int edited = 0;
    for (int i = 0; i < markers.Count(); ++i) {
      const std::span<const std::uint8_t> payload = markers.Payload(i);
      const bool exif = markers.Code(i) == 0xE1 && payload.size() > 6 && payload[0] == 'E';
      const bool app13 = markers.Code(i) == 0xED;
      if (!exif && !app13) continue;
      for (std::size_t cut = 0; cut <= payload.size(); ++cut) {
        const auto part = payload.first(cut);
        const auto result = exif ? (cut > 6 ? WithExifCopyright(part.subspan(6), "x") : std::nullopt)
                                 : WithApp13Copyright(part, "x");
        edited += cut == payload.size() && result.has_value();
      }
    }
    EXPECT_GE(edited, 1) << name << ": the whole segment is edited";
  }
}

TEST(CopyrightFieldsTest, XmpRightsReplacedOrAdded) {
  const std::string withRights =
      "<rdf:Description rdf:about=''><dc:rights><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li></rdf:Alt>"
      "</dc:rights><dc:title>T</dc:title></rdf:Description>";
  std::string edited = WithXmpRights(withRights, "New & <b>");
  EXPECT_EQ(XmpValue(edited, "dc:rights"), "New & <b>");
  EXPECT_EQ(XmpValue(edited, "dc:title"), "T");
  EXPECT_EQ(edited.find("Old"), std::string::npos);

  edited = WithXmpRights("<rdf:Description rdf:about='' xmp:Rating='3'/>" + std::string(40, ' ') +
                             "<?xpacket end='w'?>",
                         "Mine");
  EXPECT_EQ(XmpValue(edited, "dc:rights"), "Mine");
  EXPECT_EQ(XmpValue(edited, "xmp:Rating"), "3");
  EXPECT_NE(edited.find("</rdf:Description>"), std::string::npos);

  EXPECT_EQ(XmpValue(WithXmpRights("", "Fresh"), "dc:rights"), "Fresh");
}

}  // namespace
}  // namespace lumastamp::formats::metadata::testing

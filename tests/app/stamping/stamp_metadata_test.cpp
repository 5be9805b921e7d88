// Text templates filled from a picture's metadata, and --set-copyright
// read back with exiftool: the three copyright fields change, nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "app/stamp_command.h"
#include "app/stamp_metadata.h"
#include "app/stamp_template.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "support/test_files.h"

namespace lumastamp::app {
namespace {

namespace fs = std::filesystem;
using test_support::CorpusPath;
using test_support::RunCommand;
using test_support::TempPath;

// Parse returns an empty result and fills in error. Field names are case-sensitive, so {Year} is
// unknown, and an empty name before '|' is reported as the field {}.
TEST(TextTemplateTest, BadTemplatesAreRefusedWithTheReason) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"{nope}", "unknown field {nope}"},          {"(c) {year", "unbalanced '{'"},
      {"(c) year}", "unbalanced '}'"},             {"{author{year}}", "unbalanced '{'"},
      {"{Year}", "unknown field {Year}"},          {"{|Studio}", "unknown field {}"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(TextTemplate::Parse(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
  }
}

TEST(TextTemplateTest, FieldsDefaultsAndBraces) {
  std::string error;
  // Doubled braces stand for one literal brace, so "{{{year}}}" expands to "{2021}". Text after
  // '|' is used when the field is empty, and "{camera|}" falls back to nothing.
  const auto t = TextTemplate::Parse("{{{year}}} \u00A9 {author|Studio X}, {camera|} {width}x{height}", error);
  ASSERT_TRUE(t) << error;
  EXPECT_TRUE(t->HasFields());
  PictureFacts facts;
  facts.year = "2021";
  facts.width = "640";
  facts.height = "480";
  // Author is unset here, so "Studio X" is used; the empty camera leaves two spaces before
  // 640x480.
  EXPECT_EQ(t->Expand(facts), "{2021} \u00A9 Studio X,  640x480");
  facts.author = "Ann";
  facts.camera = "Canon EOS 40D";
  EXPECT_EQ(t->Expand(facts), "{2021} \u00A9 Ann, Canon EOS 40D 640x480");
  const auto plain = TextTemplate::Parse("no {{fields}} here", error);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HasFields());
  // Without fields, Expand only turns the doubled braces into single ones, even when every fact is
  // empty.
  EXPECT_EQ(plain->Expand({}), "no {fields} here");
}

TEST(PictureFactsTest, EachItemFromEachPlaceAndTheFallbacks) {
  image::IOParams none;
  const std::string file = TempPath("facts.jpg");
  // FactsOf needs a real file for the filename and for the fallback date.
  test_support::WriteFileBytes(file, std::vector<std::uint8_t>{1});
  const PictureFacts empty = FactsOf(none, file, 30, 20);
  EXPECT_EQ(empty.author, "");
  EXPECT_EQ(empty.copyright, "");
  EXPECT_EQ(empty.camera, "");
  EXPECT_EQ(empty.lens, "");
  // With no metadata the date comes from the file itself as 10 characters, and the year is its
  // first four.
  EXPECT_EQ(empty.date.size(), 10u) << "the file's own day stands in";
  EXPECT_EQ(empty.year, empty.date.substr(0, 4));
  EXPECT_EQ(empty.filename, "facts.jpg");
  // Width and height are the numbers passed in, written as text.
  EXPECT_EQ(empty.width + "x" + empty.height, "30x20");

  image::IOParams iptc;
  iptc.IptcInfo.Add(2, 80, std::string_view("Iptc Author"));
  iptc.IptcInfo.Add(2, 116, std::string_view("Iptc Rights"));
  iptc.IptcInfo.Add(2, 55, std::string_view("20190304"));
  PictureFacts facts = FactsOf(iptc, file, 1, 1);
  EXPECT_EQ(facts.author, "Iptc Author");
  EXPECT_EQ(facts.copyright, "Iptc Rights");
  EXPECT_EQ(facts.date, "2019-03-04");

  image::IOParams xmp;
  // The author is the first dc:creator list item, and the rights are the x-default entry. The lens
  // is read from the aux:Lens attribute with &amp; decoded, and the year from
  // photoshop:DateCreated.
  xmp.XmpPacket =
      "<x:xmpmeta><rdf:RDF><rdf:Description aux:Lens=\"EF 50mm &amp; more\" "
      "photoshop:DateCreated=\"2018-07-08T10:00:00\"><dc:creator><rdf:Seq><rdf:li>Xmp Author</rdf:li></rdf:Seq>"
      "</dc:creator><dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">Xmp Rights</rdf:li></rdf:Alt></dc:rights>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  facts = FactsOf(xmp, file, 1, 1);
  EXPECT_EQ(facts.author, "Xmp Author");
  EXPECT_EQ(facts.copyright, "Xmp Rights");
  EXPECT_EQ(facts.lens, "EF 50mm & more");
  EXPECT_EQ(facts.year, "2018");

  // EXIF wins over the others.
  image::IOParams all = xmp;
  all.IptcInfo.CopyFrom(iptc.IptcInfo);
  all.ExifArtist = "Exif Artist";
  all.ExifCopyright = "Exif Rights";
  all.ExifDateTimeOriginal = "2017:01:02 03:04:05";
  all.ExifMake = "Nikon";
  all.ExifModel = "D70";
  facts = FactsOf(all, file, 1, 1);
  EXPECT_EQ(facts.author, "Exif Artist");
  EXPECT_EQ(facts.copyright, "Exif Rights");
  EXPECT_EQ(facts.date, "2017-01-02");
  EXPECT_EQ(facts.camera, "Nikon D70");
}

TEST(PictureFactsTest, FromARealFileWithTheLensInTheExifBlock) {
  formats::InitializeFormats();
  const std::string copy = TempPath("lens.jpg");
  fs::copy_file(CorpusPath("jpeg/Canon_40D.jpg"), copy, fs::copy_options::overwrite_existing);
  int status = 0;
  // The lens model is written into a copy so it is read from the EXIF block. A nonzero status
  // means exiftool is missing or failed.
  RunCommand("exiftool -q -overwrite_original -LensModel='EF70-200mm f/4L' '" + copy + "'", &status);
  ASSERT_EQ(status, 0) << "exiftool (libimage-exiftool-perl) is needed";
  image::ImageIO io;
  io.ParamsFromFile(copy);
  ASSERT_TRUE(io.LastError().empty()) << io.LastError();
  // The width and height passed in go straight into the facts and are not read from the file.
  const PictureFacts facts = FactsOf(io.Params(), copy, 100, 68);
  EXPECT_EQ(facts.camera, "Canon EOS 40D");
  EXPECT_EQ(facts.lens, "EF70-200mm f/4L");
  EXPECT_EQ(facts.date, "2008-05-30");
}

// exiftool's view of a file, one "[Group] Tag: value" line per item.
std::map<std::string, std::string> ExiftoolItems(const std::string& path) {
  int status = 0;
  // -a keeps duplicate tags, -G1 adds the group in brackets, -s prints tag names and -n prints raw
  // values. The File, Composite and ExifTool groups are excluded because they describe the file or
  // the tool, not stored metadata.
  const std::string text = RunCommand("exiftool -a -G1 -s -n -x File:all -x Composite:all -x ExifTool:all '" +
                                          path + "'",
                                      &status);
  EXPECT_EQ(status, 0) << "exiftool (libimage-exiftool-perl) is needed";
  std::map<std::string, std::string> items;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    // Lines without ": " carry no item and are skipped.
    if (colon == std::string::npos) continue;
    // "[Group]    Tag    " -> "[Group] Tag"
    std::istringstream words(line.substr(0, colon));
    std::string group, tag;
    words >> group >> tag;
    const std::string key = group + " " + tag;
    std::string unique = key;
    // A repeated key gets " #2", " #3" and so on in output order, so the duplicates kept by -a do
    // not overwrite each other.
    for (int n = 2; items.count(unique); ++n) unique = key + " #" + std::to_string(n);
    // The value is everything after the first ": ".
    items[unique] = line.substr(colon + 2);
  }
  return items;
}

class SetCopyright : public ::testing::Test {
 protected:
  void SetUp() override { formats::InitializeFormats(); }

  // Stamps `input` with --set-copyright and compares exiftool's items:
  // `changed` are the ones that may differ (beyond the three fields).
  void ExpectOnlyCopyrightChanged(const std::string& input, const std::string& output,
                                  const std::vector<std::string>& alsoChanged, bool wholePicture = false) {
    const std::string notice = "(c) 2024 Test Studio";
    std::ostringstream out, err;
    // Bottom position at 10% size places the notice. --overwrite lets the same output path be
    // reused across runs.
    std::vector<std::string> args = {input,  "-o",   output, "--overwrite", "--position",     "bottom",
                                     "--size", "10%", "--text", notice,      "--set-copyright"};
    // With --full-reencode the whole picture is coded again, instead of only the blocks under the
    // mark.
    if (wholePicture) args.push_back("--full-reencode");
    ASSERT_EQ(RunStamp(args, out, err), 0) << err.str();
    std::map<std::string, std::string> before = ExiftoolItems(input), after = ExiftoolItems(output);
    // Each of the three fields must now read exactly the notice. They are then dropped from both
    // maps, since they are meant to differ.
    for (const char* field : {"[IFD0] Copyright", "[IPTC] CopyrightNotice", "[XMP-dc] Rights"}) {
      EXPECT_EQ(after[field], notice) << field << " in " << output;
      before.erase(field);
      after.erase(field);
    }
    for (const std::string& key : alsoChanged) {
      before.erase(key);
      after.erase(key);
    }
    // Every remaining item from the input must appear unchanged in the output. Matched items are
    // erased from after, so whatever is left there was added.
    for (const auto& [key, value] : before) {
      const auto found = after.find(key);
      if (found == after.end()) {
        ADD_FAILURE() << key << " was lost from " << output;
        continue;
      }
      EXPECT_EQ(found->second, value) << key << " in " << output;
      after.erase(found);
    }
    for (const auto& [key, value] : after) ADD_FAILURE() << key << " = " << value << " was added to " << output;
  }
};

TEST_F(SetCopyright, JpegKeepsEveryOtherItem) {
  // The JPEG writer's own segments (JFIF header, Adobe marker) are not
  // metadata of the picture; everything else must come through.
  const std::vector<std::string> writerOwn = {"[JFIF] JFIFVersion", "[Adobe] DCTEncodeVersion",
                                              "[Adobe] APP14Flags0", "[Adobe] APP14Flags1", "[Adobe] ColorTransform"};
  // Each corpus JPEG is checked along both write paths, with the writer's own segments and the
  // IPTC digest allowed to differ.
  for (const char* name : {"BlueSquare.jpg", "Canon_40D.jpg", "iptc.jpg", "portrait_2.jpg"}) {
    std::vector<std::string> changed = writerOwn;
    // The digest of the IPTC block follows the block.
    changed.push_back("[Photoshop] IPTCDigest");
    // Both roads: only the blocks under the mark coded again, and the whole picture.
    for (const bool whole : {false, true})
      ExpectOnlyCopyrightChanged(CorpusPath(std::string("jpeg/") + name), TempPath(std::string("copyright-") + name),
                                 changed, whole);
  }
}

TEST_F(SetCopyright, TiffKeepsEveryOtherItem) {
  const std::string input = TempPath("copyright-in.tif");
  {
    image::ImageBuffer picture(320, 240, image::pf24RGB);
    picture.Fill(0x204060);
    image::ImageIO io(&picture);
    io.SaveToFile(input);
    ASSERT_TRUE(io.LastError().empty()) << io.LastError();
  }
  int status = 0;
  RunCommand("exiftool -q -overwrite_original -Artist='Ann' -Copyright='Old' -IPTC:By-line='Ann B' "
             "-IPTC:City='Oslo' -XMP-dc:Creator='Ann X' -XMP-dc:Rights='Old rights' -XMP-dc:Title='T' '" +
                 input + "'",
             &status);
  ASSERT_EQ(status, 0);
  // A TIFF is written whole again: its strip layout is the writer's.
  ExpectOnlyCopyrightChanged(input, TempPath("copyright-out.tif"), {"[IFD0] StripOffsets", "[IFD0] StripByteCounts",
                                                                    "[IFD0] RowsPerStrip", "[IFD0] PageNumber"});
}

}  // namespace
}  // namespace lumastamp::app

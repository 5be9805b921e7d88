// Metadata: the marker list, the IPTC codec, the ICC and length walks over
// hostile segments, XMP, and segments carried from load to save.
#include <gtest/gtest.h>

#include <numeric>

#include "formats/metadata/exif.h"
#include "formats/metadata/exif_block.h"
#include "formats/metadata/iptc.h"
#include "image/stream.h"
#include "jpeg_test_support.h"

namespace lumastamp::formats::jpeg::testing {
namespace {

using image::ErrorKind;
using metadata::BuildIptc;
using metadata::IsExifPayload;
using metadata::ParseIptc;
using image::IptcInfoList;
using image::MarkerList;

// Produces a baseline file from the writer with default parameters, so other cases can splice
// extra segments into known-good bytes.
Bytes PlainJpeg(int width = 32, int height = 24) {
  auto picture = MakePicture(width, height);
  image::IOParams params;
  return WriteBytes(*picture, params).bytes;
}

// Builds the 14-byte chunk header, the 12-byte zero-terminated ICC_PROFILE tag, then sequence and
// count, followed by the chunk data; sequence and count are cast to one byte each.
Bytes IccChunkPayload(int sequence, int count, std::span<const std::uint8_t> data) {
  Bytes payload = ToBytes(std::string_view("ICC_PROFILE\0", 12));
  payload.push_back(std::uint8_t(sequence));
  payload.push_back(std::uint8_t(count));
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

// Fills with consecutive values from first, wrapping past 255 as uint8_t does; for example,
// Filled(100, 0) holds 0..99, so joined chunks can be told apart by content.
Bytes Filled(std::size_t n, std::uint8_t first) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// ---------------------------------------------------------------- MarkerList

TEST(JpegMarkerList, KeepsSegmentsAndSortsThemForWriting) {
  MarkerList list;
  // A segment length field counts its own two bytes and tops out at 65535, so 65534 + 2 = 65536
  // cannot be written and the list stays empty.
  EXPECT_FALSE(list.Append(0xE1, Bytes(65534)));  // one byte too many for a segment
  EXPECT_TRUE(list.Append(0xFE, ToBytes("comment")));
  EXPECT_TRUE(list.Append(0xE2, IccChunkPayload(2, 3, Filled(4, 20))));
  EXPECT_TRUE(list.Append(0xE2, ToBytes("MPF\0other")));
  EXPECT_TRUE(list.Append(0xE1, ToBytes("first app1")));
  EXPECT_TRUE(list.Append(0xE2, IccChunkPayload(1, 3, Filled(4, 10))));
  EXPECT_TRUE(list.Append(0xE2, IccChunkPayload(3, 3, Filled(4, 30))));
  EXPECT_EQ(list.Count(), 6);
  // The rejected append added nothing, so the stored order is COM, APP2 chunk 2, MPF, APP1, chunk
  // 1, chunk 3, and the first APP1 sits at index 3.
  EXPECT_EQ(list.IndexOf(0xE1), 3);
  EXPECT_EQ(list.IndexOf(0xED), -1);

  // Among the APP2 entries the order was chunk 2, MPF, chunk 1, chunk 3; sorting refills the three
  // chunk slots by sequence, giving chunk 1, MPF, chunk 2, chunk 3.
  list.Sort();
  std::vector<std::uint8_t> codes;
  for (int i = 0; i < list.Count(); ++i) codes.push_back(list.Code(i));
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{0xE1, 0xE2, 0xE2, 0xE2, 0xE2, 0xFE}));
  // The chunks take their sequence order; the other APP2 keeps its place.
  EXPECT_EQ(list.Payload(1)[12], 1);
  // The stored MPF payload is expected to be just the three letters, which is why calls needing an
  // embedded zero byte pass a string_view with an explicit length.
  EXPECT_EQ(std::string(list.Payload(2).begin(), list.Payload(2).end()), "MPF");
  EXPECT_EQ(list.Payload(3)[12], 2);
  EXPECT_EQ(list.Payload(4)[12], 3);

  // Replace swaps code and payload in place, so Length reports the 3 bytes of the new payload.
  EXPECT_TRUE(list.Replace(0, 0xE1, ToBytes("new")));
  EXPECT_EQ(list.Length(0), 3);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 5);
  // An index past the end is ignored and leaves the count at 5.
  list.Delete(99);
  EXPECT_EQ(list.Count(), 5);
}

// ---------------------------------------------------------------- IPTC

TEST(JpegIptc, BuildsAndParsesBothLengthForms) {
  IptcInfoList list;
  list.Add(2, 0, ToBytes("\x00\x02"));       // record version: written by the framing, not as an item
  list.Add(2, 5, "Title");
  list.Add(2, 25, "");                       // empty: left out
  list.Add(2, 120, std::string(0x8000, 'c'));  // long enough for the extended length
  list.Add(2, 25, "keyword");
  EXPECT_TRUE(list.UserChanged());

  // The true form wraps the datasets in a Photoshop 3.0 resource; the empty keyword and the 2:0
  // version item add nothing to the declared size checked below.
  const auto payload = BuildIptc(list, true);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size() % 2, 0u);
  EXPECT_EQ(std::string(payload->begin(), payload->begin() + 14), std::string("Photoshop 3.0\0", 14));
  // Offset 22 is 14 bytes of Photoshop 3.0 plus 4 bytes of 8BIM, a 2-byte resource id and a 2-byte
  // empty name; the 4-byte size follows and data starts at 26.
  const std::uint32_t declared = image::GetU32BE(payload->data() + 22);
  // Short datasets take a 5-byte header; the 0x8000-byte one needs the extended form: 1C, record,
  // dataset, 0x80 0x04, then a 4-byte length, 9 bytes in all.
  EXPECT_EQ(declared, (5 + 5) + (9 + 0x8000) + (5 + 7));
  // Declared is 10 + 32777 + 12 = 32799, odd, so one pad byte follows: 26 + 32799 + 1 = 32826,
  // which is also the even size checked above.
  EXPECT_EQ(payload->size(), 26 + declared + (declared % 2));

  IptcInfoList parsed;
  ASSERT_TRUE(ParseIptc(*payload, parsed));
  EXPECT_FALSE(parsed.UserChanged());
  ASSERT_EQ(parsed.Count(), 3);
  EXPECT_EQ(parsed.At(0).dataset, 5);
  EXPECT_EQ(parsed.At(1).data.size(), 0x8000u);
  EXPECT_EQ(std::string(parsed.At(2).data.begin(), parsed.At(2).data.end()), "keyword");

  // The bare form that TIFF stores starts with the record version.
  const auto bare = BuildIptc(list, false);
  ASSERT_TRUE(bare);
  // The bytes are tag marker 1C, record 2, dataset 0, length 00 02 and the version value 00 02.
  EXPECT_EQ(Bytes(bare->begin(), bare->begin() + 7), (Bytes{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02}));
  ASSERT_TRUE(ParseIptc(*bare, parsed));
  // Parsing into a list that already held 3 items gives 4, not 7, so ParseIptc replaces the list's
  // contents rather than appending.
  EXPECT_EQ(parsed.Count(), 4);  // the version dataset is read back as an item

  // A list with no items yields no payload at all instead of an empty resource.
  EXPECT_FALSE(BuildIptc(IptcInfoList{}, true));
}

// Each case pairs raw payload bytes with the item data a bounded parse must recover, in order.
struct IptcParseCase {
  const char* name;
  Bytes payload;
  std::vector<std::string> items;  // data of the items found
};

std::ostream& operator<<(std::ostream& os, const IptcParseCase& c) { return os << c.name; }

// Prefixes the Photoshop 3.0 signature, with its terminating zero, to already built 8BIM
// resources.
Bytes Photoshop(std::vector<Bytes> resources) {
  Bytes out = ToBytes(std::string_view("Photoshop 3.0\0", 14));
  for (const Bytes& r : resources) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The size field is taken from declared rather than from data, so a case can claim more bytes than
// the resource holds; the pad byte keeps the next resource at an even offset.
Bytes Resource(std::uint16_t id, const Bytes& data, std::uint32_t declared) {
  Bytes out = ToBytes("8BIM");
  out.insert(out.end(), {std::uint8_t(id >> 8), std::uint8_t(id), 0, 0, std::uint8_t(declared >> 24),
                         std::uint8_t(declared >> 16), std::uint8_t(declared >> 8), std::uint8_t(declared)});
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2) out.push_back(0);
  return out;
}

// Writes the standard 5-byte dataset header; a non-negative declared overrides the real text
// length, so a case can point a dataset past the bytes that exist.
Bytes Dataset(std::uint8_t dataset, std::string_view text, int declared = -1) {
  const std::size_t length = declared >= 0 ? std::size_t(declared) : text.size();
  Bytes out = {0x1C, 2, dataset, std::uint8_t(length >> 8), std::uint8_t(length)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The two-item block is reused below: plain, inside a resource, inside a resource whose size field
// reads 00 00 1C 05, and with lengths that run past the data.
std::vector<IptcParseCase> IptcParseCases() {
  const Bytes two = Concat({Dataset(5, "one"), Dataset(25, "two")});
  // A size field of 0x1C05 bytes: its 0x1C must not be taken for a dataset.
  Bytes sized = Concat({two, Bytes(0x1C05 - two.size(), 0)});
  // The broken cases keep only items lying wholly inside the bytes: a 300-byte claim after three
  // real bytes drops "two", and 0x80 0x04 with too few or absurd length bytes drops the long item;
  // a resource claiming 5000 bytes still yields the datasets it actually holds.
  return {
      {"bare", two, {"one", "two"}},
      {"photoshop", Photoshop({Resource(0x03ED, Bytes(16, 1), 16), Resource(0x0404, two, std::uint32_t(two.size()))}),
       {"one", "two"}},
      {"size_field_holding_0x1c", Photoshop({Resource(0x0404, sized, std::uint32_t(sized.size()))}), {"one", "two"}},
      {"dataset_past_its_segment", Concat({Dataset(5, "one"), Dataset(25, "two", 300)}), {"one"}},
      {"resource_past_its_segment", Photoshop({Resource(0x0404, two, 5000)}), {"one", "two"}},
      {"extended_length_cut_off", Concat({Dataset(5, "one"), Bytes{0x1C, 2, 120, 0x80, 0x04, 0, 0}}), {"one"}},
      {"extended_length_past_the_end", Concat({Dataset(5, "one"), Bytes{0x1C, 2, 120, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xF0, 1}}),
       {"one"}},
      {"no_datasets", ToBytes("nothing here"), {}},
      {"photoshop_without_iptc", Photoshop({Resource(0x03ED, Bytes(16, 0x1C), 16)}), {}},
      {"empty", {}, {}},
  };
}

class JpegIptcParseTest : public ::testing::TestWithParam<IptcParseCase> {};

TEST_P(JpegIptcParseTest, ReadsOnlyWhatLiesInsideTheSegment) {
  IptcInfoList list;
  // ParseIptc must report success exactly when at least one item was found, so the empty and
  // no-IPTC cases return false.
  EXPECT_EQ(ParseIptc(GetParam().payload, list), !GetParam().items.empty());
  std::vector<std::string> found;
  for (const auto& item : list.Items()) found.emplace_back(item.data.begin(), item.data.end());
  EXPECT_EQ(found, GetParam().items);
  // A freshly parsed list must not count as an edit, or a save would rebuild the loaded segment.
  EXPECT_FALSE(list.UserChanged());
}

INSTANTIATE_TEST_SUITE_P(Iptc, JpegIptcParseTest, ::testing::ValuesIn(IptcParseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ICC pre-scan

struct IccCase {
  const char* name;
  std::vector<Bytes> segments;  // raw segments after the JFIF header
  int keptApp2;                 // APP2 segments carried in the marker list (-1: not checked)
  bool profile;                 // a profile is joined
  // Length of the joined profile; left at 0 where no profile is expected.
  std::size_t profileSize = 0;
};

std::ostream& operator<<(std::ostream& os, const IccCase& c) { return os << c.name; }

// lengthField is handed to SegmentBytes; cases pass 0, 1 or 0xFFFF to write a length that
// disagrees with the payload.
Bytes App2(const Bytes& payload, int lengthField = -1) { return SegmentBytes(0xE2, payload, lengthField); }

std::vector<IccCase> IccCases() {
  // The three blocks hold values 0..99, 100..149 and 150..179, so a complete set joins to 180
  // bytes and shows chunk order by content.
  const Bytes a = Filled(100, 0), b = Filled(50, 100), c = Filled(30, 150);
  // Expected sizes follow from the blocks: a duplicate sequence 1 keeps the first, 100 + 50 = 150;
  // a chunk numbered above its count is ignored, leaving 100; lengths 0 and 1 are below the 2
  // bytes a length field counts for itself.
  return {
      {"in_order", {App2(IccChunkPayload(1, 3, a)), App2(IccChunkPayload(2, 3, b)), App2(IccChunkPayload(3, 3, c))}, 3, true, 180},
      {"out_of_order", {App2(IccChunkPayload(3, 3, c)), App2(IccChunkPayload(1, 3, a)), App2(IccChunkPayload(2, 3, b))}, 3, true, 180},
      {"missing", {App2(IccChunkPayload(1, 3, a)), App2(IccChunkPayload(3, 3, c))}, 2, false},
      {"duplicated_first_wins", {App2(IccChunkPayload(1, 2, a)), App2(IccChunkPayload(1, 2, c)), App2(IccChunkPayload(2, 2, b))}, 3, true, 150},
      {"duplicate_instead_of_missing", {App2(IccChunkPayload(1, 2, a)), App2(IccChunkPayload(1, 2, a))}, 2, false},
      {"sequence_zero", {App2(IccChunkPayload(0, 1, a))}, 1, false},
      {"sequence_above_count", {App2(IccChunkPayload(1, 1, a)), App2(IccChunkPayload(2, 1, b))}, 2, true, 100},
      {"count_zero", {App2(IccChunkPayload(0, 0, a)), App2(IccChunkPayload(1, 0, a))}, 2, false},
      {"counts_differ", {App2(IccChunkPayload(1, 2, a)), App2(IccChunkPayload(2, 3, b))}, 2, false},
      {"chunk_shorter_than_its_header", {App2(ToBytes(std::string_view("ICC_PROFILE\0\x01", 13)))}, 1, false},
      {"segment_length_zero", {App2(IccChunkPayload(1, 1, a), 0)}, -1, false},
      {"segment_length_one", {App2(IccChunkPayload(1, 1, a), 1)}, -1, false},
      {"segment_past_the_end", {App2(IccChunkPayload(1, 1, a), 0xFFFF)}, -1, false},
      {"other_app2_ignored", {App2(ToBytes("MPF\0xx")), App2(IccChunkPayload(1, 1, b))}, 2, true, 50},
  };
}

class JpegIccScanTest : public ::testing::TestWithParam<IccCase> {};

TEST_P(JpegIccScanTest, JoinsOnlyACompleteConsistentSet) {
  const IccCase& c = GetParam();
  Bytes segments;
  for (const Bytes& s : c.segments) segments.insert(segments.end(), s.begin(), s.end());
  // The segments go right after the JFIF header, ahead of the frame, where the pre-scan looks.
  const Bytes file = InsertAfterHeader(PlainJpeg(), segments);

  image::MemoryStream stream(file);
  const auto profile = ScanIccProfile(stream);
  // The scan must leave the stream where it found it, so the full decode can start from byte 0.
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(profile.has_value(), c.profile);
  if (profile) {
    EXPECT_EQ(profile->size(), c.profileSize);
  }

  // The reader agrees, and carries the APP2 segments whether or not they
  // made a profile.
  const ReadResult read = ReadBytes(file);
  EXPECT_EQ(read.params.IccProfile.Empty(), !c.profile);
  if (c.keptApp2 >= 0) {
    int kept = 0;
    // Counts APP2 entries in the kept marker list, whether or not they joined into a profile.
    for (const auto& entry : read.params.JpegMarkers.Entries()) kept += entry.code == 0xE2;
    EXPECT_EQ(kept, c.keptApp2);
  }
}

INSTANTIATE_TEST_SUITE_P(Icc, JpegIccScanTest, ::testing::ValuesIn(IccCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegIccScan, StopsAtTheFrameAndSurvivesFillBytes) {
  const Bytes chunk = App2(IccChunkPayload(1, 1, Filled(20, 0)));
  // Two 0xFF fill bytes precede the marker; the scan must skip them rather than stop.
  Bytes filled = {0xFF, 0xFF};  // fill bytes before the marker
  filled.insert(filled.end(), chunk.begin(), chunk.end());
  image::MemoryStream withFill(InsertAfterHeader(PlainJpeg(), filled));
  EXPECT_TRUE(ScanIccProfile(withFill));

  // A chunk after the start of frame is not part of the header.
  Bytes late = PlainJpeg();
  // Finds the first FF DA start-of-scan marker in the writer's output, which comes after the frame
  // header, and inserts the chunk just before it.
  std::size_t sos = 0;
  while (!(late[sos] == 0xFF && late[sos + 1] == 0xDA)) ++sos;
  late.insert(late.begin() + std::ptrdiff_t(sos), chunk.begin(), chunk.end());
  image::MemoryStream afterFrame(late);
  // The scan stops once the frame begins, so this chunk yields no profile.
  EXPECT_FALSE(ScanIccProfile(afterFrame));
}

TEST(JpegIccChunks, SplitLargeProfilesAcrossSegments) {
  // 150000 bytes at 65519 per chunk: two full chunks take 131038 and the third takes 18962.
  const Bytes profile = Filled(150000, 3);
  const auto chunks = IccChunks(profile);
  ASSERT_EQ(chunks.size(), 3u);
  // 65519 is 65533, the largest segment payload, less the 14-byte chunk header.
  EXPECT_EQ(chunks[0].size(), 14u + 65519u);
  EXPECT_EQ(chunks[2][12], 3);
  EXPECT_EQ(chunks[2][13], 3);
  EXPECT_TRUE(IccChunks(Bytes{}).empty());
  // 255 * 65519 + 1 bytes would need 256 chunks, more than the one-byte count field can number, so
  // nothing is produced.
  EXPECT_TRUE(IccChunks(Bytes(255 * 65519 + 1)).empty());
}

// ---------------------------------------------------------------- JPEG length

TEST(JpegLengthWalk, MeasuresToTheEndMarkerAndRestoresThePosition) {
  const Bytes jpeg = PlainJpeg();
  Bytes file = ToBytes("lead");
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  // A stray FF D9 after the image tests that the walk ends at the writer's own end marker rather
  // than the last one in the data.
  file.insert(file.end(), {0x00, 0x11, 0xFF, 0xD9});  // trailing data
  image::MemoryStream stream(file);
  ASSERT_TRUE(stream.Seek(4));
  EXPECT_EQ(JpegLength(stream), std::int64_t(jpeg.size()));
  // The walk restores the position it started from, here 4, past the lead bytes.
  EXPECT_EQ(stream.Position(), 4);

  // Dropping the last two bytes removes the end marker, so no length can be measured.
  const Bytes cut(jpeg.begin(), jpeg.end() - 2);
  image::MemoryStream truncated(cut);
  EXPECT_EQ(JpegLength(truncated), std::nullopt);
}

// ---------------------------------------------------------------- XMP and EXIF tests

TEST(JpegXmp, PayloadCarriesTheNamespaceOnceAndTheTestFindsThePacket) {
  const Bytes payload = BuildXmpPayload("<x:xmpmeta/>");
  // 29 bytes of namespace, 28 characters plus a zero, followed by the 12-byte packet.
  EXPECT_EQ(payload.size(), 29u + 12u);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 29), std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  EXPECT_EQ(XmpPacketStart(payload), 29u);
  EXPECT_FALSE(XmpPacketStart(BuildXmpPayload("")));                        // 29 bytes: too short
  EXPECT_FALSE(XmpPacketStart(ToBytes("http://ns.adobe.com/xap/1.0/ no zero byte")));
  // The extension namespace is a different identifier, so it is not taken for a main XMP packet.
  EXPECT_FALSE(XmpPacketStart(ToBytes(std::string("http://ns.adobe.com/xmp/extension/\0abc", 38))));
  // The check needs more than the bare word; the six-byte Exif header followed by a byte order
  // passes.
  EXPECT_TRUE(IsExifPayload(ToBytes(std::string_view("Exif\0\0II", 8))));
  EXPECT_FALSE(IsExifPayload(ToBytes("Exif")));
}

// ---------------------------------------------------------------- load -> save

// A file with EXIF, XMP, an ICC profile in three chunks stored out of order,
// IPTC and a comment, in an order no writer would choose.
struct Fixture {
  Bytes file;
  // Segments in stored order, so the round trip can compare each saved payload with its source.
  std::vector<Segment> segments;  // as stored
  Bytes profile;
};

Bytes SrgbProfile() {
  bool ok = false;
  // Pillow's ImageCms builds an sRGB profile and writes its raw bytes to stdout; ok reports
  // whether the script ran.
  const std::string out = RunPython(
      "import sys\nfrom PIL import ImageCms\n"
      "sys.stdout.buffer.write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())\n",
      {}, &ok);
  EXPECT_TRUE(ok);
  return ToBytes(out);
}

Fixture MakeFixture() {
  Fixture f;
  f.profile = SrgbProfile();
  // The third chunk takes everything from 2 * third on, so a size not divisible by 3 loses no
  // bytes; a 10-byte profile would split 3, 3, 4.
  const std::size_t third = f.profile.size() / 3;
  const std::span<const std::uint8_t> p(f.profile);
  // Exif header, little-endian TIFF header with IFD0 at offset 8, then an empty IFD0: zero entries
  // and a zero next-IFD offset, 20 bytes.
  const Bytes exif = ToBytes(std::string_view("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20));
  const Bytes xmp = BuildXmpPayload(
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt>"
      "<rdf:li xml:lang='x-default'>Fixture title</rdf:li></rdf:Alt></dc:title></rdf:Description>"
      "</rdf:RDF></x:xmpmeta>");
  const Bytes iptcBlock = Concat({Dataset(5, "Fixture name"), Dataset(25, "alpha"), Dataset(25, "beta")});
  const Bytes iptc = Photoshop({Resource(0x0404, iptcBlock, std::uint32_t(iptcBlock.size()))});
  f.segments = {
      {0xFE, ToBytes("Fixture comment")},
      {0xE2, IccChunkPayload(2, 3, p.subspan(third, third))},
      {0xE1, xmp},
      {0xED, iptc},
      {0xE2, IccChunkPayload(1, 3, p.first(third))},
      {0xE1, exif},
      {0xE2, IccChunkPayload(3, 3, p.subspan(2 * third))},
  };
  Bytes raw;
  for (const Segment& s : f.segments) {
    const Bytes bytes = SegmentBytes(s.code, s.payload);
    raw.insert(raw.end(), bytes.begin(), bytes.end());
  }
  // A 48 by 32 picture keeps this fixture distinct from the default PlainJpeg size.
  f.file = InsertAfterHeader(PlainJpeg(48, 32), raw);
  return f;
}

ReadResult LoadFixture(const Fixture& f) {
  ReadResult result;
  // Progress reports aborts through result.aborting, and its error becomes the result's.
  image::Progress progress(result.aborting);
  image::MemoryStream stream(f.file);
  // Calls the loader directly with default options and the real EXIF codec, so EXIF fields are
  // filled as in normal use.
  LoadJpeg(stream, *result.image, result.params, progress, image::ReadOptions{}, &metadata::JpegExifCodec());
  result.error = progress.Error();
  return result;
}

TEST(JpegMetadataRoundTrip, EverySegmentComesBackByteIdenticalInWritingOrder) {
  const Fixture f = MakeFixture();
  ReadResult loaded = LoadFixture(f);
  ASSERT_EQ(loaded.error, ErrorKind::None);
  EXPECT_EQ(loaded.params.IptcInfo.Count(), 3);
  EXPECT_NE(loaded.params.XmpPacket.find("Fixture title"), std::string::npos);
  EXPECT_TRUE(std::equal(f.profile.begin(), f.profile.end(), loaded.params.IccProfile.Bytes().begin(),
                         loaded.params.IccProfile.Bytes().end()));

  const WriteResult saved = SaveBytes(*loaded.image, loaded.params);
  ASSERT_EQ(saved.error, ErrorKind::None) << saved.message;
  // Lists every segment before the image data, JFIF header included.
  const std::vector<Segment> out = MetadataSegments(saved.bytes);

  // One JFIF header, first; then EXIF, XMP, the chunks 1-3, IPTC, comment.
  ASSERT_EQ(out.size(), f.segments.size() + 1);
  EXPECT_EQ(out[0].code, 0xE0);
  EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.begin() + 4), "JFIF");
  // Indexes into f.segments: 5 EXIF, 2 XMP, 4, 1 and 6 the chunks by sequence, 3 IPTC, 0 comment.
  const int order[] = {5, 2, 4, 1, 6, 3, 0};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(out[i + 1].code, f.segments[std::size_t(order[i])].code) << i;
    EXPECT_EQ(out[i + 1].payload, f.segments[std::size_t(order[i])].payload) << i;
  }

  // Independent readers see the same metadata in the saved file.
  const std::string path = TempPath("roundtrip.jpg");
  WriteFileBytes(path, saved.bytes);
  // Pillow joins the chunks to the full profile size, so the sorted chunks still form one valid
  // set.
  EXPECT_EQ(DecodeWithPillow(path, true).iccSize, int(f.profile.size()));
  bool ok = false;
  // exiftool's -s3 prints values only, one per line, and -sep joins the two keywords with a comma.
  const std::string tags = RunPython(
      "import subprocess, sys\n"
      "sys.stdout.write(subprocess.run(['exiftool', '-s3', '-IPTC:ObjectName', '-IPTC:Keywords', '-XMP-dc:Title',"
      " '-ICC_Profile:ProfileDescription', '-File:Comment', '-sep', ',', sys.argv[1]],"
      " capture_output=True, text=True).stdout)\n",
      {path}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(tags, "Fixture name\nalpha,beta\nFixture title\nsRGB built-in\nFixture comment\n");
}

TEST(JpegMetadataRoundTrip, IptcEditsReplaceOrRemoveTheSegment) {
  const Fixture f = MakeFixture();
  ReadResult loaded = LoadFixture(f);
  // Adding an item marks the list as changed, so the save rebuilds APP13 rather than copying the
  // loaded one.
  loaded.params.IptcInfo.Add(2, 25, "gamma");
  const std::vector<Segment> edited = MetadataSegments(SaveBytes(*loaded.image, loaded.params).bytes);
  const auto app13 = std::find_if(edited.begin(), edited.end(), [](const Segment& s) { return s.code == 0xED; });
  ASSERT_NE(app13, edited.end());
  IptcInfoList reread;
  ASSERT_TRUE(ParseIptc(app13->payload, reread));
  // The rebuilt segment holds the three loaded items plus gamma, and it replaces the old segment
  // instead of adding one.
  EXPECT_EQ(reread.Count(), 4);
  EXPECT_EQ(edited.size(), f.segments.size() + 1);

  loaded.params.IptcInfo.Clear();
  const std::vector<Segment> emptied = MetadataSegments(SaveBytes(*loaded.image, loaded.params).bytes);
  // 7 stored segments plus JFIF make 8; with APP13 gone, 7 remain.
  EXPECT_EQ(emptied.size(), f.segments.size());
  EXPECT_TRUE(std::none_of(emptied.begin(), emptied.end(), [](const Segment& s) { return s.code == 0xED; }));
}

TEST(JpegMetadataRoundTrip, MetadataFromAnotherFormatIsWrittenAsNewSegments) {
  // As after a TIFF load: fields filled, no kept segments.
  auto picture = MakePicture(16, 16);
  image::IOParams params;
  params.IptcInfo.Add(2, 5, "From TIFF");
  params.XmpPacket = "<x:xmpmeta/>";
  const Bytes profile = Filled(150000, 9);  // three chunks
  params.IccProfile.Assign(profile);
  // The unchanged flag mimics a fresh load; with no kept segment the writer must still write IPTC
  // from the fields.
  params.IptcInfo.SetUserChanged(false);
  const WriteResult saved = SaveBytes(*picture, params);
  ASSERT_EQ(saved.error, ErrorKind::None) << saved.message;

  const ReadResult back = ReadBytes(saved.bytes);
  EXPECT_EQ(back.params.IptcInfo.Count(), 1);
  EXPECT_EQ(back.params.XmpPacket, "<x:xmpmeta/>");
  ASSERT_EQ(back.params.IccProfile.Size(), profile.size());
  EXPECT_TRUE(std::equal(profile.begin(), profile.end(), back.params.IccProfile.Bytes().begin()));
  // Pillow joins the three written chunks to the same 150000 bytes.
  EXPECT_EQ(DecodeBytesWithPillow(saved.bytes, true).iccSize, int(profile.size()));

  // Kept chunks are not doubled by the profile they came with.
  image::IOParams again = back.params;
  // The reloaded params carry both the kept APP2 chunks and the joined profile; only one set of
  // three may be written.
  const WriteResult resaved = SaveBytes(*back.image, again);
  int chunks = 0;
  for (const Segment& s : MetadataSegments(resaved.bytes)) chunks += s.code == 0xE2;
  EXPECT_EQ(chunks, 3);
}

// Rebuilt segments never exceed one segment's 65,533 bytes: EXIF drops its
// thumbnail, and what still cannot fit keeps the segment that was loaded.
struct OversizeCase {
  const char* name;
  std::size_t withThumbnail, withoutThumbnail;  // sizes of the built EXIF payloads
  std::size_t xmpPacket;                        // 0: no new XMP
  std::size_t expectedExif;                     // 0: the loaded one stays
};

std::ostream& operator<<(std::ostream& os, const OversizeCase& c) { return os << c.name; }

// FakeExifBuild is a free function, so each case hands it the sizes through these globals.
std::size_t gWithThumbnail = 0, gWithoutThumbnail = 0;

std::optional<Bytes> FakeExifBuild(const image::IOParams&, bool withThumbnail) {
  Bytes payload = ToBytes(std::string_view("Exif\0\0", 6));
  // Keeps the 6-byte Exif header and pads with 0x5A up to the requested size; every case asks for
  // at least 300 bytes.
  payload.resize(withThumbnail ? gWithThumbnail : gWithoutThumbnail, 0x5A);
  return payload;
}

class JpegOversizeTest : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(JpegOversizeTest, NoSegmentOutgrowsItsLengthField) {
  const OversizeCase& c = GetParam();
  const Fixture f = MakeFixture();
  ReadResult loaded = LoadFixture(f);
  gWithThumbnail = c.withThumbnail;
  gWithoutThumbnail = c.withoutThumbnail;
  // Only the build hook is set: loading already happened with the real codec, and this save
  // rebuilds EXIF with fake sizes.
  const ExifCodec fake{nullptr, FakeExifBuild};
  // Only the xmp_too_big case sets a packet: 65600 bytes plus the 29-byte namespace is 65629,
  // above 65533.
  if (c.xmpPacket) loaded.params.XmpPacket.assign(c.xmpPacket, 'x');
  const WriteResult saved = SaveBytes(*loaded.image, loaded.params, &fake);
  ASSERT_EQ(saved.error, ErrorKind::None) << saved.message;

  const std::vector<Segment> out = MetadataSegments(saved.bytes);
  ASSERT_EQ(out.size(), f.segments.size() + 1);
  // EXIF is written first after the JFIF header, so it sits at index 1.
  const Segment& exif = out[1];
  ASSERT_TRUE(IsExifPayload(exif.payload));
  if (c.expectedExif) {
    EXPECT_EQ(exif.payload.size(), c.expectedExif);
  } else {
    // When neither built size fits, the 20-byte EXIF loaded from the fixture is written unchanged.
    EXPECT_EQ(exif.payload, f.segments[5].payload);
  }
  // An XMP packet too big for a segment leaves the loaded one in place.
  EXPECT_EQ(out[2].payload, f.segments[2].payload);
  EXPECT_EQ(DecodeBytesWithPillow(saved.bytes, true).error, "");
}

// 4000 fits and is used; 70000 is over 65533, so the 300-byte build without thumbnail is used;
// with 70000 and 66000 neither fits, and expectedExif 0 means the loaded segment stays.
INSTANTIATE_TEST_SUITE_P(Oversize, JpegOversizeTest,
                         ::testing::Values(OversizeCase{"exif_fits", 4000, 300, 0, 4000},
                                           OversizeCase{"exif_without_thumbnail", 70000, 300, 0, 300},
                                           OversizeCase{"exif_too_big_either_way", 70000, 66000, 0, 0},
                                           OversizeCase{"xmp_too_big", 4000, 300, 65600, 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

// EXIF parsing is handed to the reader by its caller; the reader hands it
// the first EXIF segment only.
std::vector<Bytes> gParsed;

// Records each payload it is given and reports success, so the test can see which segment reached
// the parser.
bool FakeExifParse(std::span<const std::uint8_t> payload, image::IOParams&, image::ImageBuffer&, bool) {
  gParsed.emplace_back(payload.begin(), payload.end());
  return true;
}

TEST(JpegExifHook, ReceivesTheFirstExifSegment) {
  const Fixture f = MakeFixture();
  // Inserted right after the header, this segment precedes the fixture's own EXIF and so becomes
  // the first one.
  const Bytes second = SegmentBytes(0xE1, ToBytes(std::string_view("Exif\0\0second", 12)));
  gParsed.clear();
  // Only the parse hook is set; this read never saves.
  const ExifCodec fake{FakeExifParse, nullptr};
  JpegReadOptions options;
  options.exif = &fake;
  const ReadResult read = ReadBytes(InsertAfterHeader(f.file, second), options);
  ASSERT_EQ(read.error, ErrorKind::None);
  ASSERT_EQ(gParsed.size(), 1u);
  EXPECT_EQ(gParsed[0], ToBytes(std::string_view("Exif\0\0second", 12)));
}

TEST(JpegDescribe, NamesEachKeptSegment) {
  const ReadResult loaded = LoadFixture(MakeFixture());
  const std::vector<std::string> lines = DescribeMarkers(loaded.params.JpegMarkers);
  // One line per kept segment in stored order; the 7 match the fixture, since the JFIF header is
  // not among the kept markers.
  ASSERT_EQ(lines.size(), 7u);
  // Fixture comment is 15 bytes.
  EXPECT_EQ(lines[0], "COM, 15 bytes");
  EXPECT_EQ(lines[1].rfind("APP2 ICC_PROFILE 2/3, ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("APP1 http://ns.adobe.com/xap/1.0/, ", 0), 0u) << lines[2];
  // Index 5 is the fixture's EXIF, its 20-byte payload.
  EXPECT_EQ(lines[5], "APP1 Exif, 20 bytes");
}

}  // namespace
}  // namespace lumastamp::formats::jpeg::testing

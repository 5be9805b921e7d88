// Hand-made DICOM files: byte orders, sample layouts, the grey mapping,
// nesting, RLE and frame choice, and hostile files that must fail cleanly.
#include <gtest/gtest.h>

#include <functional>

#include <zlib.h>

#include "formats/dicom/dicom_layout.h"

#include "formats/dicom/dicom_test_support.h"

namespace lumastamp::testing {
namespace {

using image::ErrorKind;
using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// A 16-bit grey file of one row.
Bytes Grey16(const Words& words, std::function<void(DicomBuilder&)> extra = nullptr,
             std::string photometric = "MONOCHROME2", int bitsStored = 16, int pixelRepresentation = 0) {
  // The picture has one row, with the column count taken from the number of words. `extra` adds
  // elements after the picture description and before the pixel data, because every builder call
  // appends in order.
  DicomBuilder b;
  b.Picture(1, int(words.size()), 16, bitsStored, 1, photometric, pixelRepresentation);
  if (extra) extra(b);
  return b.PixelWords(words).Bytes();
}

struct GreyCase {
  const char* name;
  std::function<Bytes()> file;
  image::PixelFormatCode format;
  Words expected;
};

// Stretching maps the lowest value to 0 and the highest to 65535: 100 becomes trunc(100 / 300 *
// 65535) = 21845 and 200 becomes 43690.
const Words kRamp = {0, 100, 200, 300};
const Words kRampStretched = {0, 21845, 43690, 65535};

// The expected values trace the oracle's mapping. With 12 of 16 bits, masking turns 0xFFFF into
// 4095 and 0x0800 into 2048, which stretches to trunc(2048 / 4095 * 65535) = 32775. The signed
// 0xFF9C is -100, so the range -100..100 stretches with 0 at 32767. A uniform picture keeps its
// value, lifted by -lo when it is below zero (5 - 2000 + 1995 = 0). Uncompressed samples of at
// most 8 stored bits skip the window and the stretch and are only moved to the top of the byte, so
// 0xAAFF keeps 0xFF and 6-bit 63 becomes 252.
const GreyCase kGreyCases[] = {
    {"16-bit stretched to the full range", [] { return Grey16(kRamp); }, image::pf16g, kRampStretched},
    {"MONOCHROME1 stretched, then inverted", [] { return Grey16(kRamp, nullptr, "MONOCHROME1"); }, image::pf16g,
     {65535, 43690, 21845, 0}},
    {"window centre 0 means no window",
     [] {
       return Grey16(kRamp, [](DicomBuilder& b) {
         // A centre of 0 is read as no window at all, so the width of 100 has no effect and the
         // plain stretch remains.
         b.Text(0x0028, 0x1050, "DS", "0").Text(0x0028, 0x1051, "DS", "100");
       });
     },
     image::pf16g, kRampStretched},
    {"window, first of several values",
     [] {
       return Grey16(kRamp, [](DicomBuilder& b) {
         // Only the first values count. Centre 150 and width 101 give the bounds trunc(99.5) = 99
         // and trunc(199.5) = 199, so 0 maps to 0 and 200 and 300 map to 65535. 100 maps to ((100
         // - 149.5) / 100 + 0.5) * 65535 = 327.675, which the stretch keeps at 327.
         b.Text(0x0028, 0x1050, "DS", "150\\40").Text(0x0028, 0x1051, "DS", "101\\400");
       });
     },
     image::pf16g, {0, 327, 65535, 65535}},
    {"12 of 16 bits: overlay bits above bit 11 are ignored",
     [] { return Grey16({0xF000, 0xFFFF, 0x0800}, nullptr, "MONOCHROME2", 12); }, image::pf16g, {0, 65535, 32775}},
    {"signed samples below zero are stretched as one range",
     [] { return Grey16({0xFF9C, 0, 100, 0xFF9C}, nullptr, "MONOCHROME2", 16, 1); }, image::pf16g,
     {0, 32767, 65535, 0}},
    {"rescale puts values below zero; the picture is not banded",
     [] {
       return Grey16({0, 300, 100, 200}, [](DicomBuilder& b) {
         // Slope 2 and intercept -1000 give -1000, -400, -800 and -600. Stretching over
         // -1000..-400 yields 0, 65535, 21845 and 43690 rather than clipping the negatives.
         b.Text(0x0028, 0x1052, "DS", "-1000").Text(0x0028, 0x1053, "DS", "2");
       });
     },
     image::pf16g, {0, 65535, 21845, 43690}},
    {"uniform picture keeps its value", [] { return Grey16({1000, 1000, 1000}); }, image::pf16g, {1000, 1000, 1000}},
    {"uniform picture below zero becomes 0",
     [] { return Grey16({5, 5}, [](DicomBuilder& b) { b.Text(0x0028, 0x1052, "DS", "-2000"); }); }, image::pf16g,
     {0, 0}},
    {"window that clips everything",
     [] {
       return Grey16(kRamp, [](DicomBuilder& b) {
         // Centre 5000 and width 10 put the lower bound at trunc(4995) = 4995, above every sample,
         // so all samples become 0 and the now uniform picture stays 0.
         b.Text(0x0028, 0x1050, "DS", "5000").Text(0x0028, 0x1051, "DS", "10");
       });
     },
     image::pf16g, {0, 0, 0, 0}},
    {"8 of 16 allocated bits are words, shown as bytes",
     [] { return Grey16({0x0000, 0xAAFF, 0x0080}, nullptr, "MONOCHROME2", 8); }, image::pf8g, {0, 255, 128}},
    {"6-bit bytes are moved to the top, without window",
     [] {
       DicomBuilder b;
       // The window elements are present but unused, because uncompressed samples of at most 8
       // stored bits bypass the window. Four bytes keep the pixel data even for three pixels.
       b.Picture(1, 3, 8, 6).Text(0x0028, 0x1050, "DS", "10").Text(0x0028, 0x1051, "DS", "4");
       return b.PixelBytes({0, 63, 32, 0}).Bytes();
     },
     image::pf8g, {0, 252, 128}},
    {"8-bit MONOCHROME1 is inverted",
     [] { return DicomBuilder().Picture(1, 2, 8, 8, 1, "monochrome1 ").PixelBytes({0, 200}).Bytes(); }, image::pf8g,
     {255, 55}},
    {"explicit big-endian: group 0002 little-endian, the rest big-endian",
     [] {
       DicomBuilder b("1.2.840.10008.1.2.2");
       // The constructor has already written the transfer syntax element before BigEndian(true) is
       // called, and PixelWords writes each word in the file-wide byte order.
       b.BigEndian(true).Picture(1, 4, 16, 16);
       return b.PixelWords(kRamp).Bytes();
     },
     image::pf16g, kRampStretched},
    {"implicit VR little-endian",
     [] {
       DicomBuilder b("1.2.840.10008.1.2");
       // With implicit_ set, Header writes every group but 0002 as tag plus 4-byte length with no
       // VR.
       b.Implicit(true).Picture(1, 4, 16, 16);
       return b.PixelWords(kRamp).Bytes();
     },
     image::pf16g, kRampStretched},
    {"no preamble: elements from offset 0",
     [] { return DicomBuilder("1.2.840.10008.1.2.1", false).Picture(1, 4, 16, 16).PixelWords(kRamp).Bytes(); },
     image::pf16g, kRampStretched},
};

TEST(DicomRead, GreyPictures) {
  for (const GreyCase& c : kGreyCases) {
    SCOPED_TRACE(c.name);
    // Every case is a single row, hence the height of 1 below.
    const DicomResult r = ReadDicomBytes(c.file());
    EXPECT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.height, 1);
    EXPECT_EQ(r.samples, c.expected);
  }
}

TEST(DicomRead, RgbInterleavedAndPlanar) {
  const Words expected = {255, 0, 0, 0, 0, 255, 10, 20, 30};
  // Nine samples for three pixels, R, G, B per pixel, plus one pad byte to keep the pixel data
  // even.
  const Bytes interleaved = DicomBuilder().Picture(1, 3, 8, 8, 3, "RGB").PixelBytes({255, 0, 0, 0, 0, 255, 10, 20, 30, 0}).Bytes();
  DicomBuilder planar;
  // Planar configuration (0028,0006) = 1 stores all red samples, then all green, then all blue:
  // 255 0 10, 0 0 20, 0 255 30, plus the pad byte. This must read back as the same three pixels as
  // the interleaved file.
  planar.Picture(1, 3, 8, 8, 3, "RGB").UShort(0x0028, 0x0006, 1);
  planar.PixelBytes({255, 0, 10, 0, 0, 20, 0, 255, 30, 0});
  for (const Bytes& file : {interleaved, planar.Bytes()}) {
    const DicomResult r = ReadDicomBytes(file);
    EXPECT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_EQ(r.format, image::pf24RGB);
    EXPECT_EQ(r.samples, expected);
  }
}

TEST(DicomRead, ParameterRecordAndTagList) {
  DicomBuilder b;
  // The file declares 4 frames while its 6 words hold one 2 x 3 frame; ImageCount is expected to
  // report the declared 4.
  b.Text(0x0010, 0x0010, "PN", "Doe^Jane").Picture(2, 3, 16, 12).Text(0x0028, 0x0008, "IS", "4");
  image::IOParams params;
  ReadDicomBytes(b.PixelWords(Words(6, 7)).Bytes(), 0, &params);
  EXPECT_EQ(params.Width, 3);
  EXPECT_EQ(params.OriginalWidth, 3);
  EXPECT_EQ(params.Height, 2);
  EXPECT_EQ(params.BitsPerSample, 12);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  EXPECT_EQ(params.ImageCount(), 4);
  EXPECT_EQ(params.DicomTags.Text(0x0010, 0x0010), "Doe^Jane");
  // Text padded this 19-character UID with a NUL to 20 bytes, and the tag list is expected to
  // return it without that pad.
  EXPECT_EQ(params.DicomTags.Text(0x0002, 0x0010), "1.2.840.10008.1.2.1");
  const auto* rows = params.DicomTags.Find(0x0028, 0x0010);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->VR, "US");
  EXPECT_EQ(rows->Length, 2u);
}

// VRs with a 4-byte length: read with a 2-byte one, the next elements would
// be misread and the picture's size lost.
TEST(DicomRead, LongLengthVrsKeepTheWalkAligned) {
  // Each value is 0x120 = 288 bytes. A reader that took the two reserved zero bytes as a 2-byte
  // length would see length 0 and then read the real 4-byte length as the next tag.
  for (const char* vr : {"UT", "UC", "UR", "OF", "OD", "OL", "OV", "SV", "UV"}) {
    SCOPED_TRACE(vr);
    DicomBuilder b;
    b.Element(0x0011, 0x1010, vr, Bytes(0x120, 0x41));
    const DicomResult r = ReadDicomBytes(b.Picture(1, 4, 16, 16).PixelWords(kRamp).Bytes());
    EXPECT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_EQ(r.samples, kRampStretched);
  }
}

// An icon sequence carries its own group 0028 and pixel data; only the data
// set's own describe the picture.
TEST(DicomRead, ElementsInsideSequencesAreNotThePicture) {
  // The icon is a bare 1 x 1 data set with no preamble or transfer syntax, placed in the
  // undefined-length sequence (0088,0200). It goes either in an undefined-length item closed by an
  // item delimiter (E00D) or in an item whose length covers it. A sequence delimiter (E0DD) closes
  // the sequence in both cases.
  for (const bool undefinedItem : {true, false}) {
    SCOPED_TRACE(undefinedItem ? "undefined-length item" : "item of known length");
    DicomBuilder icon(/*transferSyntax=*/"", /*preamble=*/false);
    icon.Picture(1, 1, 8, 8).PixelBytes({9, 9});
    DicomBuilder b;
    b.Picture(1, 4, 16, 16).Header(0x0088, 0x0200, "SQ", 0xFFFFFFFFu);
    if (undefinedItem)
      b.Item(0xE000, 0xFFFFFFFFu).Raw(icon.Bytes()).Item(0xE00D, 0);
    else
      b.Item(0xE000, std::uint32_t(icon.Bytes().size())).Raw(icon.Bytes());
    b.Item(0xE0DD, 0);
    image::IOParams params;
    const DicomResult r = ReadDicomBytes(b.PixelWords(kRamp).Bytes(), 0, &params);
    EXPECT_EQ(r.error, ErrorKind::None) << r.message;
    // Width 4, not the icon's 1, both in the result and in the parameter record.
    EXPECT_EQ(r.width, 4);
    EXPECT_EQ(r.samples, kRampStretched);
    EXPECT_EQ(params.Width, 4);
  }
}

// RLE segment: a literal of 3, then a run of 127 that must stop at the
// picture's 8 bytes.
Bytes RleFrame(const std::vector<Bytes>& segments) {
  // The 64-byte header holds the segment count at offset 0, then one 32-bit offset per segment
  // from offset 4. Each segment is appended at the current end, so the first one sits at 64. The
  // frame is padded to an even length, as a fragment must be.
  Bytes frame(64, 0);
  image::PutU32LE(frame.data(), std::uint32_t(segments.size()));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    image::PutU32LE(frame.data() + 4 + 4 * i, std::uint32_t(frame.size()));
    frame.insert(frame.end(), segments[i].begin(), segments[i].end());
  }
  if (frame.size() % 2) frame.push_back(0);
  return frame;
}

TEST(DicomRead, RleRunsStopAtThePicture) {
  // The literal gives 10, 20, 30, and the run fills the remaining 5 of the 8 bytes with 40.
  // Because the data is compressed, the bytes are stretched over 10..40: 20 becomes 85, 30 becomes
  // 170 and 40 becomes 255.
  const Bytes segment = {2, 10, 20, 30, 0x82, 40};  // 0x82 = -126: 127 copies
  DicomBuilder b("1.2.840.10008.1.2.5");
  b.Picture(2, 4, 8, 8).Encapsulated({RleFrame({segment})});
  const DicomResult r = ReadDicomBytes(b.Bytes());
  EXPECT_EQ(r.error, ErrorKind::None) << r.message;
  EXPECT_EQ(r.format, image::pf8g);
  EXPECT_EQ(r.samples, (Words{0, 85, 170, 255, 255, 255, 255, 255}));

  // A literal that claims more bytes than the segment holds.
  DicomBuilder cut("1.2.840.10008.1.2.5");
  // Header byte 127 asks for 128 literal bytes but only 2 follow. The result is Truncated yet
  // keeps the picture's width.
  cut.Picture(2, 4, 8, 8).Encapsulated({RleFrame({{127, 1, 2}})});
  const DicomResult shortRun = ReadDicomBytes(cut.Bytes());
  EXPECT_EQ(shortRun.error, ErrorKind::Truncated);
  EXPECT_EQ(shortRun.width, 4);
}

TEST(DicomRead, Rle16BitHighThenLowSegment) {
  DicomBuilder b("1.2.840.10008.1.2.5");
  // The first segment holds each sample's high byte and the second its low byte, giving 0x0000,
  // 0x0100 and 0x0200. These stretch to 0, trunc(256 / 512 * 65535) = 32767 and 65535.
  b.Picture(1, 3, 16, 16).Encapsulated({RleFrame({{2, 0x00, 0x01, 0x02}, {2, 0x00, 0x00, 0x00}})});
  const DicomResult r = ReadDicomBytes(b.Bytes());
  EXPECT_EQ(r.error, ErrorKind::None) << r.message;
  EXPECT_EQ(r.format, image::pf16g);
  EXPECT_EQ(r.samples, (Words{0, 32767, 65535}));
}

// Three RLE frames of one row: 0/255, 255/0, 0/0 (uniform).
Bytes ThreeFrames(const char* frames, bool table) {
  // `frames` is written unchecked as the NumberOfFrames text, so invalid counts can be tested.
  // Each frame is one fragment, and the offset table is filled only when `table` is set.
  DicomBuilder b("1.2.840.10008.1.2.5");
  b.Picture(1, 2, 8, 8).Text(0x0028, 0x0008, "IS", frames);
  b.Encapsulated({RleFrame({{1, 0, 255}}), RleFrame({{1, 255, 0}}), RleFrame({{1, 7, 7}})}, table);
  return b.Bytes();
}

// The cases show the rule. The index is clamped to 0 and to the lower of the declared count and
// the fragments present. A count that is 0, negative or not a number acts as one frame, so any
// index gives frame 0. Without an offset table, frame 1 is still found by its fragment, and a
// declared 9 with index 8 ends on the third and last fragment.
TEST(DicomRead, FrameChoiceIsClampedToFramesAndTable) {
  struct Case {
    const char* frames;
    bool table;
    int index;
    Words expected;
  } cases[] = {
      {"3", true, 0, {0, 255}},   {"3", true, 1, {255, 0}},  {"3", true, 2, {7, 7}},
      {"3", true, 99, {7, 7}},    {"3", true, -5, {0, 255}}, {"2", true, 2, {255, 0}},
      {"0", true, 1, {0, 255}},   {"-3", true, 1, {0, 255}}, {"x", true, 2, {0, 255}},
      {"3", false, 1, {255, 0}},  {"9", true, 8, {7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("frames ") + c.frames + ", index " + std::to_string(c.index));
    const DicomResult r = ReadDicomBytes(ThreeFrames(c.frames, c.table), c.index);
    EXPECT_EQ(r.error, ErrorKind::None) << r.message;
    // The uniform third frame stays 7, 7 because a flat picture keeps its values.
    EXPECT_EQ(r.samples, c.expected);
  }
}

// Native frames: the index is kept to the frames the data really holds,
// whatever count the file declares.
TEST(DicomRead, NativeFrameChoiceIsClampedToTheData) {
  // Each frame is 2 bytes (1 x 2 at 8 bits), so the 6 bytes hold 3 frames. A declared 1000 with
  // index 500 gives the last frame, while 0 or -1 frames make index 2 give the first. Uncompressed
  // 8-bit samples are shown as stored, hence 3, 4 rather than stretched values.
  struct Case {
    const char* frames;
    int index;
    Words expected;
  } cases[] = {
      {"3", 1, {3, 4}}, {"3", 2, {5, 6}}, {"3", 7, {5, 6}}, {"1000", 500, {5, 6}}, {"0", 2, {1, 2}}, {"-1", 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("frames ") + c.frames + ", index " + std::to_string(c.index));
    DicomBuilder b;
    b.Picture(1, 2, 8, 8).Text(0x0028, 0x0008, "IS", c.frames);
    const DicomResult r = ReadDicomBytes(b.PixelBytes({1, 2, 3, 4, 5, 6}).Bytes(), c.index);
    EXPECT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_EQ(r.samples, c.expected);
  }
}

// A palette picture of one row; the tables are made by `tables`.
Bytes PaletteFile(std::function<void(DicomBuilder&)> tables) {
  DicomBuilder b;
  // Pixel values 0 and 1 are indexes into the tables; with `tables` null, no lookup table elements
  // are written.
  b.Picture(1, 2, 8, 8, 1, "PALETTE COLOR");
  if (tables) tables(b);
  return b.PixelBytes({0, 1}).Bytes();
}

// Three 16-bit little-endian values: entry count, first mapped pixel value and bits per entry.
Bytes Descriptor(std::uint16_t entries, std::uint16_t first, std::uint16_t bits) {
  return {std::uint8_t(entries), std::uint8_t(entries >> 8), std::uint8_t(first), std::uint8_t(first >> 8),
          std::uint8_t(bits), std::uint8_t(bits >> 8)};
}

void Tables(DicomBuilder& b, const Bytes& descriptor, const Bytes& data) {
  // Red, green and blue get the same descriptor (0028,1101 to 1103) and the same data (0028,1201
  // to 1203), so every output pixel is grey.
  for (std::uint16_t c = 0; c < 3; ++c) b.Element(0x0028, std::uint16_t(0x1101 + c), "US", descriptor);
  for (std::uint16_t c = 0; c < 3; ++c) b.Element(0x0028, std::uint16_t(0x1201 + c), "OW", data);
}

// 8-bit tables written one entry per word keep their levels; 16-bit ones
// give their high byte.
TEST(DicomRead, PaletteEntriesOfEightBitsInWords) {
  // The first table, declared 8 bits, holds the words 10 and 200, which read back as those levels.
  // The second, also declared 8 bits, holds 0x1000 and 0xFFFF, which come out as their high bytes
  // 16 and 255.
  const DicomResult narrow = ReadDicomBytes(PaletteFile([](DicomBuilder& b) {
    Tables(b, Descriptor(2, 0, 8), {10, 0, 200, 0});
  }));
  ASSERT_EQ(narrow.error, ErrorKind::None) << narrow.message;
  EXPECT_EQ(narrow.samples, Words({10, 10, 10, 200, 200, 200}));
  const DicomResult wide = ReadDicomBytes(PaletteFile([](DicomBuilder& b) {
    Tables(b, Descriptor(2, 0, 8), {0x00, 0x10, 0xFF, 0xFF});
  }));
  ASSERT_EQ(wide.error, ErrorKind::None) << wide.message;
  EXPECT_EQ(wide.samples, Words({16, 16, 16, 255, 255, 255}));
}

Bytes RawDeflate(const Bytes& data) {
  z_stream z{};
  // Negative window bits select raw deflate with no zlib header or checksum. deflateBound sizes
  // the buffer so that a single Z_FINISH call can complete the stream.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The inflater stops at its limit instead of following a bomb, and tells a
// cut stream from a whole one.
TEST(DicomRead, InflateIsBoundedAndNoticesTheEnd) {
  using formats::dicom::detail::InflateRaw;
  // 4 MiB of zeros packs to under 1 percent. Inflating with a limit of its exact size returns it
  // whole. A 1 MiB limit must stop with a message containing 'larger' and at most 1 MiB of output,
  // and half the stream must report that it ends early.
  const Bytes zeros(4u << 20, 0);
  const Bytes packed = RawDeflate(zeros);
  ASSERT_LT(packed.size(), zeros.size() / 100);
  Bytes out;
  EXPECT_EQ(InflateRaw(packed, zeros.size(), out), "");
  EXPECT_EQ(out, zeros);
  EXPECT_NE(InflateRaw(packed, 1u << 20, out).find("larger"), std::string::npos);
  EXPECT_LE(out.size(), 1u << 20);
  const Bytes cut(packed.begin(), packed.begin() + std::ptrdiff_t(packed.size() / 2));
  EXPECT_NE(InflateRaw(cut, zeros.size(), out).find("ends early"), std::string::npos);
}

// ------------------------------------------------------------ hostile files

struct HostileCase {
  const char* name;
  std::function<Bytes()> file;
  ErrorKind error;
};

Bytes WithTable(std::uint32_t tableLength, const Bytes& table, const Bytes& rest) {
  DicomBuilder b("1.2.840.10008.1.2.5");
  // Encapsulated pixel data written by hand: the offset table item declares tableLength but
  // carries `table`, and `rest` follows with no sequence delimiter.
  b.Picture(1, 2, 8, 8).Header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu).Item(0xE000, tableLength).Raw(table).Raw(rest);
  return b.Bytes();
}

// Lengths are set far above what follows (0x7FFF, 0xFFFFFFF0, 0x7FFFFFF0). The 200 nested
// undefined sequences must give Corrupt even though the file also ends unclosed, so the depth is
// refused before the end is met. 30000 x 30000 16-bit samples ask for 1.8 GB against 16 bytes.
// Under the DICOM rule, a palette descriptor entry count of 0 stands for 65536 entries, far more
// than the 4 bytes of data.
const HostileCase kHostileCases[] = {
    {"element length past the end",
     [] { return DicomBuilder().Header(0x0010, 0x0010, "PN", 0x7FFF).Raw({'A', 'B'}).Bytes(); },
     ErrorKind::Truncated},
    {"long element length past the end",
     [] { return DicomBuilder().Header(0x0011, 0x0010, "OB", 0xFFFFFFF0u).Raw({1, 2}).Bytes(); },
     ErrorKind::Truncated},
    {"undefined-length sequence that never ends",
     [] {
       DicomBuilder b;
       b.Header(0x0008, 0x1140, "SQ", 0xFFFFFFFFu).Item(0xE000, 0xFFFFFFFFu).Text(0x0008, 0x1150, "UI", "1.2");
       return b.Bytes();
     },
     ErrorKind::Truncated},
    {"sequences nested without end",
     [] {
       DicomBuilder b;
       for (int i = 0; i < 200; ++i) b.Header(0x0008, 0x1140, "SQ", 0xFFFFFFFFu).Item(0xE000, 0xFFFFFFFFu);
       return b.Bytes();
     },
     ErrorKind::Corrupt},
    {"no pixel data", [] { return DicomBuilder().Picture(2, 2, 8, 8).Bytes(); }, ErrorKind::Truncated},
    {"pixel data shorter than rows x columns",
     [] { return DicomBuilder().Picture(4, 4, 16, 16).PixelWords(Words(5, 100)).Bytes(); }, ErrorKind::Truncated},
    {"pixel data length larger than the file",
     [] { return DicomBuilder().Picture(2, 2, 8, 8).Header(0x7FE0, 0x0010, "OB", 0x7FFFFFF0).Raw({1, 2}).Bytes(); },
     ErrorKind::Truncated},
    {"huge picture with a few bytes",
     [] { return DicomBuilder().Picture(30000, 30000, 16, 16).PixelWords(Words(8, 1)).Bytes(); },
     ErrorKind::Truncated},
    {"zero rows", [] { return DicomBuilder().Picture(0, 4, 8, 8).PixelBytes({1, 2, 3, 4}).Bytes(); },
     ErrorKind::Corrupt},
    {"32 bits allocated", [] { return DicomBuilder().Picture(1, 1, 32, 32).PixelBytes({1, 2, 3, 4}).Bytes(); },
     ErrorKind::Unsupported},
    {"bits stored above bits allocated",
     [] { return DicomBuilder().Picture(1, 2, 8, 12).PixelBytes({1, 2}).Bytes(); }, ErrorKind::Unsupported},
    {"undefined-length pixel data without items",
     [] {
       // An undefined length followed by plain bytes instead of an item tag.
       return DicomBuilder().Picture(1, 2, 8, 8).Header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu).Raw({1, 2, 3, 4}).Bytes();
     },
     ErrorKind::Corrupt},
    {"offset table longer than the file", [] { return WithTable(0x10000, {0, 0, 0, 0}, {}); }, ErrorKind::Truncated},
    {"frame offset past the end", [] { return WithTable(4, {0xF0, 0xFF, 0xFF, 0x7F}, {}); }, ErrorKind::Corrupt},
    {"frame not starting with an item",
     [] { return WithTable(4, {0, 0, 0, 0}, {0x10, 0, 0x10, 0, 2, 0, 0, 0, 1, 2}); }, ErrorKind::Corrupt},
    {"fragment length past the end",
     [] { return WithTable(0, {}, {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}); },
     ErrorKind::Truncated},
    {"palette without tables", [] { return PaletteFile(nullptr); }, ErrorKind::Corrupt},
    {"palette entries of 12 bits",
     [] { return PaletteFile([](DicomBuilder& b) { Tables(b, Descriptor(2, 0, 12), {1, 0, 2, 0}); }); },
     ErrorKind::Corrupt},
    {"palette data shorter than its entries",
     [] { return PaletteFile([](DicomBuilder& b) { Tables(b, Descriptor(0, 0, 16), {1, 0, 2, 0}); }); },
     ErrorKind::Corrupt},
    {"deflated data set that is not deflate data",
     [] {
       DicomBuilder b("1.2.840.10008.1.2.1.99");
       return b.Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}).Bytes();
     },
     ErrorKind::Corrupt},
    {"JPEG 2000 frame that is no code stream",
     [] {
       DicomBuilder b("1.2.840.10008.1.2.4.90");
       return b.Picture(1, 2, 8, 8).Encapsulated({Bytes(16, 0x55)}).Bytes();
     },
     ErrorKind::Corrupt},
    {"RLE without segments",
     [] {
       DicomBuilder b("1.2.840.10008.1.2.5");
       return b.Picture(1, 2, 8, 8).Encapsulated({RleFrame({})}).Bytes();
     },
     ErrorKind::Corrupt},
    {"RLE segment offset outside the item",
     [] {
       Bytes frame = RleFrame({{1, 0, 255}});
       // 0x7FFFFFFF replaces the first segment's offset of 64 and points far outside the fragment.
       image::PutU32LE(frame.data() + 4, 0x7FFFFFFF);
       DicomBuilder b("1.2.840.10008.1.2.5");
       return b.Picture(1, 2, 8, 8).Encapsulated({frame}).Bytes();
     },
     ErrorKind::Corrupt},
    {"RLE header cut off",
     [] {
       DicomBuilder b("1.2.840.10008.1.2.5");
       // 10 bytes cannot hold the 64-byte segment header.
       return b.Picture(1, 2, 8, 8).Encapsulated({Bytes(10, 0)}).Bytes();
     },
     ErrorKind::Corrupt},
    {"RLE data far too short for the picture",
     [] {
       DicomBuilder b("1.2.840.10008.1.2.5");
       // 0x81 is -127, a run of 128 zeros, against the 20000 x 20000 = 400,000,000 bytes the
       // picture needs.
       return b.Picture(20000, 20000, 8, 8).Encapsulated({RleFrame({{0x81, 0}})}).Bytes();
     },
     ErrorKind::Truncated},
};

TEST(DicomRead, HostileFilesFailCleanly) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    const DicomResult r = ReadDicomBytes(c.file());
    EXPECT_EQ(r.error, c.error) << r.message;
    // Each failure must also carry a message.
    EXPECT_FALSE(r.message.empty());
  }
}

// Every prefix of a valid encapsulated file must fail or read cleanly.
TEST(DicomRead, EveryTruncationOfAFileIsHandled) {
  DicomBuilder b("1.2.840.10008.1.2.5");
  // Three frames are declared but only two fragments are written; the default index 0 reads the
  // first.
  b.Text(0x0010, 0x0010, "PN", "X").Picture(1, 2, 8, 8).Text(0x0028, 0x0008, "IS", "3");
  const Bytes file = b.Encapsulated({RleFrame({{1, 0, 255}}), RleFrame({{1, 255, 0}})}).Bytes();
  const DicomResult whole = ReadDicomBytes(file);
  ASSERT_EQ(whole.error, ErrorKind::None) << whole.message;
  int failures = 0;
  // Prefixes run from the empty one up to one byte short of the whole file.
  for (std::size_t size = 0; size < file.size(); ++size) {
    const DicomResult r = ReadDicomBytes(Bytes(file.begin(), file.begin() + std::ptrdiff_t(size)));
    // Cut after the first frame's fragment, the file still holds that frame.
    if (r.error == ErrorKind::None)
      EXPECT_EQ(r.samples, whole.samples) << "prefix of " << size << " bytes";
    else
      ++failures;
  }
  // At least one prefix must be refused, so the loop cannot pass by accepting everything.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace lumastamp::testing

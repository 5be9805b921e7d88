// Damaged and hostile metafiles: a clear error or what could be drawn, never
// a crash, a hang or a huge allocation (run this also in the sanitizer build).
#include <gtest/gtest.h>

#include <functional>

#include "formats/metafile/metafile_layout.h"
#include "formats/metafile/metafile_test_support.h"

namespace lumastamp::formats::metafile::testing {
namespace {

using namespace detail;
using image::ErrorKind;

// One below the largest 32-bit signed value, so both kHuge and -kHuge fit in an int32 and serve as
// extreme coordinates, offsets and indices.
constexpr std::int32_t kHuge = 0x7FFFFFFE;

// A placeable WMF of 100 x 50 units at 72 per inch, one unit per pixel, so its own size is 100
// pixels wide; the width 100 expected below comes from this header.
WmfBuilder Small() {
  WmfBuilder wmf;
  wmf.Placeable(0, 0, 100, 50, 72);
  return wmf;
}

// Bounds are inclusive, so 0..99 gives the same 100-pixel width as the WMF cases.
EmfBuilder SmallEmf() { return EmfBuilder(0, 0, 99, 49); }

// Only the six header bytes, little-endian: the size in 16-bit words, then the function, with no
// parameters, so the record can claim any size whatever follows it; 0x7FFFFFFF words comes out as
// FF FF FF 7F.
std::vector<std::uint8_t> WmfRecordHeader(std::uint32_t words, std::uint16_t function) {
  return {std::uint8_t(words), std::uint8_t(words >> 8), std::uint8_t(words >> 16), std::uint8_t(words >> 24),
          std::uint8_t(function), std::uint8_t(function >> 8)};
}

// Type then size, each as four little-endian bytes, byte i being v >> 8i; a size of 13 gives 0D 00
// 00 00.
std::vector<std::uint8_t> EmfRecordHeader(std::uint32_t type, std::uint32_t size) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : {type, size})
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  return out;
}

// One malformed file, built only when its test runs, with the error and width the loader must
// report for it.
struct HostileCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> bytes;
  ErrorKind error;  // None: loads (possibly drawing less)
  int width = 0;    // > 0: the expected width of what was rendered
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

// Width 100 on a failing case means the header was read and the picture sized before the bad
// record; 8000 is the largest side the size rules allow; 144 for 2880 units with 0 units per inch
// matches 1440 units per inch at 72 pixels per inch; 0xFFFFFFFF words overflows 32 bits once
// doubled into bytes and still counts as truncated.
const HostileCase kCases[] = {
    {"WMF record of size 0", [] { return Small().Raw(WmfRecordHeader(0, wmfLineTo)).Bytes(); }, ErrorKind::Corrupt, 100},
    {"WMF record past the end", [] { return Small().Raw(WmfRecordHeader(0x7FFFFFFF, wmfPolygon)).Bytes(); },
     ErrorKind::Truncated, 100},
    {"WMF record size that overflows in bytes", [] { return Small().Raw(WmfRecordHeader(0xFFFFFFFF, wmfPolyline)).Bytes(); },
     ErrorKind::Truncated, 100},
    {"WMF polygon count beyond its record", [] { return Small().Record(wmfPolygon, {65535, 0, 0, 10, 10}).Bytes(); },
     ErrorKind::None, 100},
    {"WMF poly-polygon counts beyond its record",
     [] { return Small().Record(wmfPolyPolygon, {65535, 65535, 65535}).Bytes(); }, ErrorKind::None, 100},
    {"WMF huge placeable extent", [] { return WmfBuilder().Placeable(-32768, 0, 32767, 10, 1).Bytes(); },
     ErrorKind::None, 8000},
    {"WMF placeable units per inch 0", [] { return WmfBuilder().Placeable(0, 0, 2880, 1440, 0).Bytes(); },
     ErrorKind::None, 144},
    {"WMF empty placeable box", [] { return WmfBuilder().Placeable(5, 5, 5, 5, 72).Bytes(); }, ErrorKind::Corrupt},
    {"WMF without size or drawing", [] { return WmfBuilder().Bytes(); }, ErrorKind::Corrupt},
    {"WMF bitmap declaring 65535 x 65535 pixels",
     [] {
       // The words after the destination hold a 40-byte bitmap header whose width and height words
       // are -1, 0, i.e. 65535 each at 24 bits, with no pixel data behind them.
       return Small()
           .Record(wmfStretchDib, {0x20, 0xCC, 0, 10, 10, 0, 0, 50, 50, 0, 0, 40, 0, -1, 0, -1, 0, 1, 24, 0, 0})
           .Bytes();
     },
     ErrorKind::None, 100},
    {"WMF object indices out of range",
     [] {
       // Neither index names a created object; the rectangle after them checks that playback goes
       // on.
       return Small().Record(wmfSelectObject, {65535}).Record(wmfDeleteObject, {40000}).Record(wmfRectangle, {40, 40, 0, 0}).Bytes();
     },
     ErrorKind::None, 100},
    {"WMF restore without save", [] { return Small().Record(wmfRestoreDC, {-32768}).Record(wmfRestoreDC, {32767}).Bytes(); },
     ErrorKind::None, 100},
    {"WMF text longer than its record", [] { return Small().Record(wmfTextOut, {30000, 'A', 10, 10}).Bytes(); },
     ErrorKind::None, 100},
    {"WMF huge font",
     [] {
       // Font height -32768 is the most negative 16-bit value; the text is drawn with it selected.
       return Small().Record(wmfCreateFontIndirect, {-32768}).Record(wmfSelectObject, {0}).Record(wmfTextOut, {1, 'A', 0, 0}).Bytes();
     },
     ErrorKind::None, 100},
    {"WMF many objects never deleted",
     [] {
       WmfBuilder wmf = Small();
       // 70000 objects exceed the 65535 that a 16-bit index can name.
       for (int i = 0; i < 70000; ++i) wmf.Record(wmfCreatePenIndirect, {0, 1, 0, 0, 0});
       return wmf.Bytes();
     },
     ErrorKind::None, 100},
    {"not a metafile", [] { return std::vector<std::uint8_t>(200, 0x5A); }, ErrorKind::Corrupt},
    {"EMF header size past the file",
     [] {
       auto bytes = SmallEmf().Bytes();
       // Bytes 4 and 5 are the low half of the header record's 32-bit size, so the header claims
       // far more bytes than the file has.
       bytes[4] = 0xFF;
       bytes[5] = 0xFF;
       return bytes;
     },
     ErrorKind::Corrupt},
    {"EMF record of size 0", [] { return SmallEmf().Raw(EmfRecordHeader(emfLineTo, 0)).Bytes(); }, ErrorKind::Corrupt, 100},
    {"EMF record size not a multiple of 4", [] { return SmallEmf().Raw(EmfRecordHeader(emfLineTo, 13)).Bytes(); },
     ErrorKind::Corrupt, 100},
    {"EMF record past the end", [] { return SmallEmf().Raw(EmfRecordHeader(emfPolygon, 0xFFFFFFF0u)).Bytes(); },
     ErrorKind::Truncated, 100},
    {"EMF huge bounds", [] { return EmfBuilder(0, 0, kHuge, 99).Bytes(); }, ErrorKind::None, 8000},
    {"EMF poly-polygon count that overflows",
     [] { return SmallEmf().Record(emfPolyPolygon16, {0, 0, 0, 0, 0x40000000, -1, 4, 4}).Bytes(); }, ErrorKind::None, 100},
    {"EMF polyline count beyond its record", [] { return SmallEmf().Record(emfPolyline, {0, 0, 0, 0, -1, 1, 1}).Bytes(); },
     ErrorKind::None, 100},
    {"EMF text offsets past the record",
     [] { return SmallEmf().Record(emfExtTextOutW, {0, 0, 0, 0, 1, 0, 0, 0, 0, kHuge, kHuge, 0}).Bytes(); },
     ErrorKind::None, 100},
    {"EMF object index out of range",
     [] { return SmallEmf().Record(emfCreatePen, {kHuge, 0, 1, 1, 0}).Record(emfSelectObject, {kHuge}).Bytes(); },
     ErrorKind::None, 100},
    {"EMF bitmap offsets past the record",
     [] {
       // The two kHuge values are the header and bits offsets, pointing far beyond this short
       // record.
       return SmallEmf()
           .Record(emfStretchDiBits, {0, 0, 0, 0, 0, 0, 0, 0, 10, 10, kHuge, 40, kHuge, 100, 0, 0xCC0020, 50, 50})
           .Bytes();
     },
     ErrorKind::None, 100},
    {"EMF transform of NaN and huge values",
     [] {
       // 0x7FC00000 is a float NaN and 0x7F7FFFFF the largest finite float, placed as the two
       // scale factors of the transform.
       return SmallEmf()
           .Record(emfSetWorldTransform, {0x7FC00000, 0, 0, 0x7F7FFFFF, 0, 0})
           .Record(emfEllipse, {-kHuge, -kHuge, kHuge, kHuge})
           .Bytes();
     },
     ErrorKind::None, 100},
    {"EMF huge ellipse and zero window extent",
     [] {
       // All four numerators and denominators are zero, leaving the anisotropic mapping no usable
       // window extent before a maximal ellipse.
       return SmallEmf()
           .Record(emfSetMapMode, {mmAnisotropic})
           .Record(emfScaleWindowExtEx, {0, 0, 0, 0})
           .Record(emfEllipse, {-kHuge, -kHuge, kHuge, kHuge})
           .Bytes();
     },
     ErrorKind::None, 100},
};

class HostileMetafile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileMetafile, ClearErrorOrWhatCouldBeDrawn) {
  const HostileCase& c = GetParam();
  // No load options are passed, so the file's own size applies.
  Loaded loaded = Load(c.bytes());
  EXPECT_EQ(loaded.error, c.error) << loaded.message;
  // A load aborts exactly when an error is expected; a load with no error may still have skipped
  // records.
  EXPECT_EQ(loaded.aborting, c.error != ErrorKind::None);
  if (c.error != ErrorKind::None) {
    EXPECT_FALSE(loaded.message.empty());
  }
  // Checked for failing cases too, since the image sized from the header stays after the error.
  if (c.width > 0) {
    EXPECT_EQ(loaded.image->Width(), c.width);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, HostileMetafile, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace lumastamp::formats::metafile::testing

// On-disk layout of Windows metafiles: signatures, header offsets, record
// numbers and the stock objects, plus a bounds-checked view of one record.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace lumastamp::formats::metafile::detail {

// --- WMF
inline constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7u;
// When a WMF starts with kPlaceableKey, a header of this many bytes comes before the standard
// header of kWmfHeaderSize bytes.
inline constexpr std::size_t kPlaceableSize = 22;
inline constexpr std::size_t kWmfHeaderSize = 18;
// The size field counts 16-bit words for the whole record, so a record of size 3 spans 6 bytes and
// carries no parameters.
inline constexpr std::size_t kWmfRecordHeader = 6;  // size in words (4), function (2)

// Values of the 16-bit function field that follows each WMF record's size.
enum WmfFunction : std::uint16_t {
  wmfEof = 0x0000,
  wmfSetBkColor = 0x0201,
  wmfSetBkMode = 0x0102,
  wmfSetMapMode = 0x0103,
  wmfSetPolyFillMode = 0x0106,
  wmfSetTextAlign = 0x012E,
  wmfSetTextColor = 0x0209,
  wmfSetWindowOrg = 0x020B,
  wmfSetWindowExt = 0x020C,
  wmfSetViewportOrg = 0x020D,
  wmfSetViewportExt = 0x020E,
  wmfOffsetWindowOrg = 0x020F,
  wmfScaleWindowExt = 0x0410,
  wmfLineTo = 0x0213,
  wmfMoveTo = 0x0214,
  wmfExcludeClipRect = 0x0415,
  wmfIntersectClipRect = 0x0416,
  wmfArc = 0x0817,
  wmfEllipse = 0x0418,
  wmfPie = 0x081A,
  wmfRectangle = 0x041B,
  wmfRoundRect = 0x061C,
  wmfSaveDC = 0x001E,
  wmfSetPixel = 0x041F,
  wmfTextOut = 0x0521,
  wmfPolygon = 0x0324,
  wmfPolyline = 0x0325,
  wmfRestoreDC = 0x0127,
  wmfChord = 0x0830,
  wmfExtTextOut = 0x0A32,
  wmfPolyPolygon = 0x0538,
  wmfDibBitBlt = 0x0940,
  wmfDibStretchBlt = 0x0B41,
  wmfStretchDib = 0x0F43,
  wmfSetDibToDev = 0x0D33,
  wmfSelectObject = 0x012D,
  wmfSelectClipRegion = 0x012C,
  wmfDeleteObject = 0x01F0,
  wmfCreatePalette = 0x00F7,
  wmfCreatePatternBrush = 0x01F9,
  wmfCreatePenIndirect = 0x02FA,
  wmfCreateFontIndirect = 0x02FB,
  wmfCreateBrushIndirect = 0x02FC,
  wmfCreateRegion = 0x06FF,
  wmfDibCreatePatternBrush = 0x0142,
  wmfEscape = 0x0626,
};

// --- EMF
inline constexpr std::uint32_t kEmfSignature = 0x464D4520u;  // " EMF"
// Byte length of the fixed part of the EMF header record, which is the file's first record.
inline constexpr std::size_t kEmfMinHeader = 88;

// Type numbers of EMF records; numbers missing from the list have no name here.
enum EmfRecord : std::uint32_t {
  emfHeader = 1, emfPolyBezier = 2, emfPolygon = 3, emfPolyline = 4, emfPolyBezierTo = 5, emfPolylineTo = 6,
  emfPolyPolyline = 7, emfPolyPolygon = 8, emfSetWindowExtEx = 9, emfSetWindowOrgEx = 10,
  emfSetViewportExtEx = 11, emfSetViewportOrgEx = 12, emfEof = 14, emfSetMapMode = 17, emfSetBkMode = 18,
  emfSetPolyFillMode = 19, emfSetTextAlign = 22, emfSetTextColor = 24, emfSetBkColor = 25, emfMoveToEx = 27,
  emfExcludeClipRect = 29, emfIntersectClipRect = 30, emfScaleViewportExtEx = 31, emfScaleWindowExtEx = 32,
  emfSaveDC = 33, emfRestoreDC = 34, emfSetWorldTransform = 35, emfModifyWorldTransform = 36,
  emfSelectObject = 37, emfCreatePen = 38, emfCreateBrushIndirect = 39, emfDeleteObject = 40, emfAngleArc = 41,
  emfEllipse = 42, emfRectangle = 43, emfRoundRect = 44, emfArc = 45, emfChord = 46, emfPie = 47,
  emfLineTo = 54, emfArcTo = 55, emfBeginPath = 59, emfEndPath = 60, emfCloseFigure = 61, emfFillPath = 62,
  emfStrokeAndFillPath = 63, emfStrokePath = 64, emfSelectClipPath = 67, emfAbortPath = 68,
  emfComment = 70, emfExtSelectClipRgn = 75, emfBitBlt = 76, emfStretchBlt = 77, emfSetDiBitsToDevice = 80,
  emfStretchDiBits = 81, emfExtCreateFontIndirectW = 82, emfExtTextOutA = 83, emfExtTextOutW = 84,
  emfPolyBezier16 = 85, emfPolygon16 = 86, emfPolyline16 = 87, emfPolyBezierTo16 = 88, emfPolylineTo16 = 89,
  emfPolyPolyline16 = 90, emfPolyPolygon16 = 91, emfCreateDibPatternBrushPt = 94, emfExtCreatePen = 95,
};

// A handle with this bit set names a stock object, with its low bits holding one of the
// StockObject values, instead of an index into the metafile's own object table.
inline constexpr std::uint32_t kStockObjectFlag = 0x80000000u;
enum StockObject : std::uint32_t {
  stockWhiteBrush = 0, stockLtGrayBrush = 1, stockGrayBrush = 2, stockDkGrayBrush = 3, stockBlackBrush = 4,
  stockNullBrush = 5, stockWhitePen = 6, stockBlackPen = 7, stockNullPen = 8, stockDcBrush = 18, stockDcPen = 19,
};

// Map modes shared by both formats.
enum MapMode : int {
  // In mmText one logical unit is one device pixel. The next five use fixed physical units. The
  // last two scale logical to device units by the window and viewport extents, with mmIsotropic
  // keeping both axes equal.
  mmText = 1, mmLoMetric = 2, mmHiMetric = 3, mmLoEnglish = 4, mmHiEnglish = 5, mmTwips = 6, mmIsotropic = 7,
  mmAnisotropic = 8,
};

// Text alignment bits.
inline constexpr int kTaUpdateCp = 1;
// The horizontal and vertical choices are bit groups: textAlign & kTaCenter gives 0 for left, 2
// for right and 6 for center, and textAlign & kTaBaseline gives 0 for top, 8 for bottom and 24 for
// baseline, so kTaCenter includes the right bit.
inline constexpr int kTaRight = 2;
inline constexpr int kTaCenter = 6;
inline constexpr int kTaBottom = 8;
inline constexpr int kTaBaseline = 24;

// ExtTextOut options.
inline constexpr int kEtoOpaque = 2;
// kEtoOpaque fills the record's rectangle with the background colour before the text; kEtoClipped
// limits the text to that rectangle.
inline constexpr int kEtoClipped = 4;

// Comments that carry EMF+ records start their data with "EMF+".
inline constexpr std::uint32_t kEmfPlusSignature = 0x2B464D45u;

// Ternary raster operations of the bit-block records.
inline constexpr std::uint32_t kRopSourceCopy = 0x00CC0020;
// kRopSourceCopy, above, makes the destination a plain copy of the source; in the formulas S is
// the source, D the destination and P the selected brush pattern.
inline constexpr std::uint32_t kRopSourcePaint = 0x00EE0086;      // S | D
inline constexpr std::uint32_t kRopSourceAnd = 0x008800C6;        // S & D
inline constexpr std::uint32_t kRopSourceInvert = 0x00660046;     // S ^ D
inline constexpr std::uint32_t kRopNotSourceCopy = 0x00330008;    // ~S
inline constexpr std::uint32_t kRopNotSourceErase = 0x001100A6;   // ~(S | D)
inline constexpr std::uint32_t kRopMergePaint = 0x00BB0226;       // ~S | D
inline constexpr std::uint32_t kRopBrushWhereWhite = 0x00E20746;  // ((D ^ P) & S) ^ D
inline constexpr std::uint32_t kRopBrushWhereBlack = 0x00B8074A;  // ((D ^ P) & S) ^ P
// PatternCopy paints the brush and PatternInvert gives P ^ D. DestinationInvert gives ~D, and
// Blackness and Whiteness set every pixel black or white.
inline constexpr std::uint32_t kRopPatternCopy = 0x00F00021;
inline constexpr std::uint32_t kRopPatternInvert = 0x005A0049;
inline constexpr std::uint32_t kRopDestinationInvert = 0x00550009;
inline constexpr std::uint32_t kRopDestination = 0x00AA0029;  // leaves everything as it is
inline constexpr std::uint32_t kRopBlackness = 0x00000042;
inline constexpr std::uint32_t kRopWhiteness = 0x00FF0062;

// A record's bytes; every read past the end gives 0, so a short record plays
// as if its missing fields were zero instead of reading beyond it.
class RecordView {
 public:
  // An empty view answers every read with 0, and Has returns false for any nonzero count.
  RecordView() = default;
  explicit RecordView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t Size() const { return bytes_.size(); }
  // Written as count <= size - offset after checking offset <= size, so a huge offset + count
  // cannot wrap. With size 10, Has(8, 2) is true and Has(8, 4) is false.
  bool Has(std::size_t offset, std::size_t count) const {
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }
  std::uint8_t U8(std::size_t offset) const { return Has(offset, 1) ? bytes_[offset] : 0; }
  // Little-endian: bytes 0x34 0x12 give 0x1234.
  std::uint16_t U16(std::size_t offset) const {
    return Has(offset, 2) ? std::uint16_t(bytes_[offset] | (bytes_[offset + 1] << 8)) : 0;
  }
  // Reinterprets the bits, so 0xFFFF reads as -1.
  std::int16_t I16(std::size_t offset) const { return std::int16_t(U16(offset)); }
  std::uint32_t U32(std::size_t offset) const {
    if (!Has(offset, 4)) return 0;
    return std::uint32_t(bytes_[offset]) | (std::uint32_t(bytes_[offset + 1]) << 8) |
           (std::uint32_t(bytes_[offset + 2]) << 16) | (std::uint32_t(bytes_[offset + 3]) << 24);
  }
  std::int32_t I32(std::size_t offset) const { return std::int32_t(U32(offset)); }
  // Copies the four little-endian bytes into a float bit for bit; a read past the end gives 0.0f.
  float F32(std::size_t offset) const {
    const std::uint32_t bits = U32(offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Empty when the range is not wholly inside the record.
  std::span<const std::uint8_t> Bytes(std::size_t offset, std::size_t count) const {
    // The span points into the record's bytes rather than copying them.
    return Has(offset, count) ? bytes_.subspan(offset, count) : std::span<const std::uint8_t>();
  }
  // Returns everything from offset to the end; an offset equal to Size() or beyond it gives an
  // empty span.
  std::span<const std::uint8_t> Tail(std::size_t offset) const {
    return offset <= bytes_.size() ? bytes_.subspan(offset) : std::span<const std::uint8_t>();
  }

 private:
  // Non-owning: the buffer it views must outlive the view and every span handed out from it.
  std::span<const std::uint8_t> bytes_;
};

// A colour reference (red, green, blue, flags) as a platform colour value.
inline std::uint32_t ColorRef(std::uint32_t value) { return value & 0x00FFFFFFu; }

}  // namespace lumastamp::formats::metafile::detail

// Playing 16-bit Windows metafiles: the records of common drawings (mapping,
// pens, brushes, fonts, lines, shapes, text and bitmaps).
#include <algorithm>
#include <cmath>

#include "formats/metafile/metafile_player.h"

namespace lumastamp::formats::metafile::detail {

namespace {

// Parameter offsets below are relative to the record start, so every record's own fields begin at
// kParams.
constexpr std::size_t kParams = kWmfRecordHeader;  // parameters start after size and function

platform::PenStyle WmfPenStyle(std::uint32_t style) {
  // Only the low four bits pick the style; higher bits are ignored and unknown values 7 to 15 draw
  // solid.
  switch (style & 0x0F) {
    case 1: return platform::PenStyle::Dash;
    case 2: return platform::PenStyle::Dot;
    case 3: return platform::PenStyle::DashDot;
    case 4: return platform::PenStyle::DashDotDot;
    case 5: return platform::PenStyle::Clear;
    case 6: return platform::PenStyle::InsideFrame;
    default: return platform::PenStyle::Solid;
  }
}

platform::BrushStyle HatchStyle(std::uint32_t hatch) {
  // Values 0 to 4 map one to one; anything larger becomes a diagonal cross.
  switch (hatch) {
    case 0: return platform::BrushStyle::Horizontal;
    case 1: return platform::BrushStyle::Vertical;
    case 2: return platform::BrushStyle::FDiagonal;
    case 3: return platform::BrushStyle::BDiagonal;
    case 4: return platform::BrushStyle::Cross;
    default: return platform::BrushStyle::DiagCross;
  }
}

// Plays one file: Play walks the records and Record dispatches each by function to a handler. The
// handler updates dc_ or the object table, or draws through PlayerBase, which calls back into
// ToDevice.
class WmfPlayer final : public PlayerBase {
 public:
  WmfPlayer(Painter& painter, const MetaRect& frame, double width, double height, bool followWindow)
      : PlayerBase(painter), width_(width), height_(height), followWindow_(followWindow) {
    // Seeding the window from the frame means a file without window records still maps the frame
    // onto the raster. fixedOrg_ and fixedExt_ keep that first mapping for playback that ignores
    // later window records.
    dc_.windowOrg = {frame.left, frame.top};
    dc_.windowExt = {frame.right - frame.left, frame.bottom - frame.top};
    fixedOrg_ = dc_.windowOrg;
    fixedExt_ = dc_.windowExt;
    // The table starts with 16 empty slots and grows in AddObject up to kMaxObjects.
    objects_.resize(16);
  }

  PlayResult Play(std::span<const std::uint8_t> file, std::size_t start);

 protected:
  MetaPoint ToDevice(MetaPoint p) const override {
    const MetaPoint org = followWindow_ ? dc_.windowOrg : fixedOrg_;
    const MetaPoint ext = followWindow_ ? dc_.windowExt : fixedExt_;
    // A zero extent counts as 1 so the division never fails; a negative extent flips that axis.
    const double ex = ext.x == 0 ? 1 : ext.x, ey = ext.y == 0 ? 1 : ext.y;
    // Example: window origin (100, 100), extent (1000, 500) and raster 200 x 100 map the point
    // (600, 350) to (500 × 200 / 1000, 250 × 100 / 500) = (100, 50). Viewport and map mode play no
    // part.
    return {(p.x - org.x) * width_ / ex, (p.y - org.y) * height_ / ey};
  }

 private:
  void Record(std::uint16_t function, const RecordView& r);
  void Mapping(std::uint16_t function, const RecordView& r);
  void Shape(std::uint16_t function, const RecordView& r);
  void Objects(std::uint16_t function, const RecordView& r);
  void TextRecord(std::uint16_t function, const RecordView& r);
  void Bitmap(std::uint16_t function, const RecordView& r);
  void AddObject(GraphicObject object);
  std::vector<MetaPoint> Points(const RecordView& r, std::size_t offset, std::size_t count) const;

  static MetaRect Box(const RecordView& r, std::size_t offset) {
    // bottom, right, top, left
    return {double(r.I16(offset + 6)), double(r.I16(offset + 4)), double(r.I16(offset + 2)), double(r.I16(offset))};
  }

  double width_, height_;
  bool followWindow_;
  MetaPoint fixedOrg_, fixedExt_;
  std::vector<GraphicObject> objects_;
  std::size_t firstFree_ = 0;  // no free slot below this one
  bool sawText_ = false;
  bool sawWindowExtent_ = false;
};

std::vector<MetaPoint> WmfPlayer::Points(const RecordView& r, std::size_t offset, std::size_t count) const {
  std::vector<MetaPoint> points;
  // A count larger than the record holds is cut to the whole points that fit: a 30-byte record
  // read from offset 8 gives 5 points, however many are claimed.
  if (!r.Has(offset, count * 4)) count = r.Size() > offset ? (r.Size() - offset) / 4 : 0;
  points.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    points.push_back({double(r.I16(offset + 4 * i)), double(r.I16(offset + 4 * i + 2))});
  return points;
}

void WmfPlayer::AddObject(GraphicObject object) {
  // A new object takes the lowest free slot of the table. Every slot below
  // the hint is taken, so files that never delete stay linear.
  for (; firstFree_ < objects_.size(); ++firstFree_) {
    if (objects_[firstFree_].kind == GraphicObject::Kind::None) {
      // The hint moves past the slot it fills, so the next search starts above it.
      objects_[firstFree_++] = std::move(object);
      return;
    }
  }
  // Once the table holds kMaxObjects slots, a further object is dropped and later selects by its
  // index find nothing.
  if (objects_.size() < kMaxObjects) {
    objects_.push_back(std::move(object));
    firstFree_ = objects_.size();
  }
}

void WmfPlayer::Mapping(std::uint16_t function, const RecordView& r) {
  // WMF stores coordinate pairs y first, so a is y and b is x.
  const double a = r.I16(kParams), b = r.I16(kParams + 2);
  switch (function) {
    case wmfSetWindowOrg: dc_.windowOrg = {b, a}; break;
    case wmfSetWindowExt:
      sawWindowExtent_ = true;
      // A zero side keeps the previous extent, though the record still counts as a window extent
      // for sizing.
      if (a != 0 && b != 0) dc_.windowExt = {b, a};
      break;
    case wmfOffsetWindowOrg: dc_.windowOrg = {dc_.windowOrg.x + b, dc_.windowOrg.y + a}; break;
    case wmfScaleWindowExt: {
      // yDenom, yNum, xDenom, xNum
      const double yd = r.I16(kParams), yn = r.I16(kParams + 2), xd = r.I16(kParams + 4), xn = r.I16(kParams + 6);
      // Any zero numerator or denominator makes the record ignored. Example: extent (1000, 500)
      // with xNum 1, xDenom 2 and equal y factors becomes (500, 500).
      if (yd != 0 && xd != 0 && yn != 0 && xn != 0) dc_.windowExt = {dc_.windowExt.x * xn / xd, dc_.windowExt.y * yn / yd};
      break;
    }
    // The mode is only stored; ToDevice does not use it.
    case wmfSetMapMode: dc_.mapMode = r.U16(kParams); break;
    default: break;
  }
}

void WmfPlayer::Shape(std::uint16_t function, const RecordView& r) {
  switch (function) {
    case wmfMoveTo: dc_.current = {double(r.I16(kParams + 2)), double(r.I16(kParams))}; break;
    case wmfLineTo: LineTo({double(r.I16(kParams + 2)), double(r.I16(kParams))}); break;
    case wmfRectangle: Rectangle(Box(r, kParams)); break;
    case wmfEllipse: Ellipse(Box(r, kParams)); break;
    // The corner height comes first, then the corner width, then the box.
    case wmfRoundRect: RoundRect(Box(r, kParams + 4), r.I16(kParams + 2), r.I16(kParams)); break;
    case wmfArc:
    case wmfChord:
    case wmfPie: {
      // The end point is stored before the start point, each with y first.
      const MetaPoint end{double(r.I16(kParams + 2)), double(r.I16(kParams))};
      const MetaPoint start{double(r.I16(kParams + 6)), double(r.I16(kParams + 4))};
      const ArcKind kind = function == wmfArc ? ArcKind::Arc : function == wmfChord ? ArcKind::Chord : ArcKind::Pie;
      Arc(Box(r, kParams + 8), start, end, kind);
      break;
    }
    case wmfPolygon: PolyPolygon({Points(r, kParams + 2, r.U16(kParams))}); break;
    case wmfPolyline: Polyline(Points(r, kParams + 2, r.U16(kParams))); break;
    case wmfPolyPolygon: {
      const std::size_t count = r.U16(kParams);
      // Layout: polygon count, one point count per polygon, then all points. Example: two polygons
      // of 3 and 4 points put their points at kParams + 6 and kParams + 18.
      std::size_t offset = kParams + 2 + count * 2;
      // Without the whole count array nothing is drawn.
      if (!r.Has(kParams + 2, count * 2)) return;
      Polygons polygons;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t points = r.U16(kParams + 2 + 2 * i);
        // The first polygon that runs past the record ends the list; earlier ones are still drawn.
        if (!r.Has(offset, points * 4)) break;
        polygons.push_back(Points(r, offset, points));
        offset += points * 4;
      }
      PolyPolygon(polygons);
      break;
    }
    case wmfSetPixel: {
      const MetaPoint p{double(r.I16(kParams + 6)), double(r.I16(kParams + 4))};
      const PenSpec pen = dc_.pen;
      // The pixel is drawn as a one-unit horizontal line in the record's colour, using a
      // zero-width solid pen (one device pixel). The selected pen is restored afterwards.
      dc_.pen = {platform::PenStyle::Solid, 0, ColorRef(r.U32(kParams))};
      Polyline({p, {p.x + 1, p.y}});
      dc_.pen = pen;
      break;
    }
    default: break;
  }
}

void WmfPlayer::Objects(std::uint16_t function, const RecordView& r) {
  GraphicObject object;
  switch (function) {
    case wmfCreatePenIndirect:
      object.kind = GraphicObject::Kind::Pen;
      // Style, then width x; the width y at +4 is skipped and the colour starts at +6.
      object.pen = {WmfPenStyle(r.U16(kParams)), double(r.I16(kParams + 2)), ColorRef(r.U32(kParams + 6))};
      AddObject(object);
      return;
    case wmfCreateBrushIndirect: {
      object.kind = GraphicObject::Kind::Brush;
      const std::uint16_t style = r.U16(kParams);
      object.brush.color = ColorRef(r.U32(kParams + 2));
      // Style 1 is the null brush and style 2 is hatched, with the hatch at +6. Every other style,
      // pattern styles included, fills solid.
      object.brush.style = style == 1 ? platform::BrushStyle::Clear
                           : style == 2 ? HatchStyle(r.U16(kParams + 6))
                                        : platform::BrushStyle::Solid;
      AddObject(object);
      return;
    }
    case wmfDibCreatePatternBrush: {
      object.kind = GraphicObject::Kind::Brush;
      auto pixels = std::make_shared<DibPixels>();
      // The bitmap starts four bytes into the parameters.
      if (DecodePackedDib(r.Tail(kParams + 4), *pixels)) object.brush.pattern = std::move(pixels);
      else object.brush.color = 0x808080;  // an unreadable pattern still fills
      AddObject(object);
      return;
    }
    case wmfCreateFontIndirect: {
      object.kind = GraphicObject::Kind::Font;
      FontSpec& font = object.font;
      // The width at +2 and the orientation at +6 are skipped.
      font.height = r.I16(kParams);
      font.escapement = r.I16(kParams + 4);
      font.weight = r.I16(kParams + 8);
      font.italic = r.U8(kParams + 10) != 0;
      font.underline = r.U8(kParams + 11) != 0;
      font.strikeOut = r.U8(kParams + 12) != 0;
      font.charset = r.U8(kParams + 13);
      std::string face;
      // The face name is read up to its terminating zero, at most 32 bytes, and stops early at the
      // record's end.
      for (std::size_t i = 0; i < 32 && r.Has(kParams + 18 + i, 1) && r.U8(kParams + 18 + i) != 0; ++i)
        face.push_back(char(r.U8(kParams + 18 + i)));
      // The face name is converted with character set 0, whatever charset the font itself names.
      font.family = AnsiToUtf8({reinterpret_cast<const std::uint8_t*>(face.data()), face.size()}, 0);
      if (font.family.empty()) font.family = "Arial";
      AddObject(object);
      return;
    }
    case wmfCreatePalette:
    case wmfCreatePatternBrush:
    case wmfCreateRegion:
      // Occupy a slot so later indices stay right; these draw nothing here.
      object.kind = GraphicObject::Kind::Other;
      AddObject(object);
      return;
    case wmfSelectObject: {
      const std::size_t index = r.U16(kParams);
      // An index past the table leaves the state unchanged, as does a slot that is empty or holds
      // a non-drawing object.
      if (index >= objects_.size()) return;
      const GraphicObject& selected = objects_[index];
      // The spec is copied into dc_, so deleting the object later does not change what is
      // selected.
      if (selected.kind == GraphicObject::Kind::Pen) dc_.pen = selected.pen;
      if (selected.kind == GraphicObject::Kind::Brush) dc_.brush = selected.brush;
      if (selected.kind == GraphicObject::Kind::Font) dc_.font = selected.font;
      return;
    }
    case wmfDeleteObject: {
      const std::size_t index = r.U16(kParams);
      if (index < objects_.size()) {
        // Emptying the slot and lowering the hint lets the next created object reuse this index.
        objects_[index] = GraphicObject{};
        firstFree_ = std::min(firstFree_, index);
      }
      return;
    }
    default: return;
  }
}

void WmfPlayer::TextRecord(std::uint16_t function, const RecordView& r) {
  if (function == wmfTextOut) {
    const std::size_t length = r.U16(kParams);
    // The string is padded to an even length: 5 characters take 6 bytes, so y is read at kParams +
    // 8 and x at kParams + 10.
    const std::size_t padded = (length + 1) & ~std::size_t(1);
    const std::span<const std::uint8_t> bytes = r.Bytes(kParams + 2, length);
    // A string cut short by the record drops the whole record, and it does not count as text.
    if (bytes.size() != length) return;
    sawText_ = true;
    const MetaPoint at{double(r.I16(kParams + 4 + padded)), double(r.I16(kParams + 2 + padded))};
    Text(at, AnsiToUtf8(bytes, dc_.font.charset), std::nullopt);
    return;
  }
  // ExtTextOut: y, x, count, options, [rectangle], string, [widths]
  const MetaPoint at{double(r.I16(kParams + 2)), double(r.I16(kParams))};
  const std::size_t length = r.U16(kParams + 4);
  const std::uint16_t options = r.U16(kParams + 6);
  std::size_t offset = kParams + 8;
  std::optional<MetaRect> opaque;
  // The rectangle is present when either flag is set; with only the clipping flag it is stepped
  // over and not otherwise used.
  if (options & (kEtoOpaque | kEtoClipped)) {
    const MetaRect box{double(r.I16(offset)), double(r.I16(offset + 2)), double(r.I16(offset + 4)),
                       double(r.I16(offset + 6))};
    if (options & kEtoOpaque) opaque = box;
    offset += 8;
  }
  // Any width array after the string is ignored.
  const std::span<const std::uint8_t> bytes = r.Bytes(offset, length);
  if (bytes.size() != length) return;
  sawText_ = true;
  Text(at, AnsiToUtf8(bytes, dc_.font.charset), opaque);
}

void WmfPlayer::Bitmap(std::uint16_t function, const RecordView& r) {
  // Destination (height, width, y, x) and where the bitmap starts.
  std::size_t dest = 0, dib = 0;
  switch (function) {
    // The fixed fields before the destination differ per record; in each, the bitmap follows the
    // destination's 8 bytes.
    case wmfStretchDib: dest = kParams + 14; dib = kParams + 22; break;
    case wmfDibStretchBlt: dest = kParams + 12; dib = kParams + 20; break;
    case wmfDibBitBlt: dest = kParams + 8; dib = kParams + 16; break;
    case wmfSetDibToDev: dest = kParams + 10; dib = kParams + 18; break;
    default: return;
  }
  // A negative width or height is passed on unchanged as a reversed rectangle.
  const double h = r.I16(dest), w = r.I16(dest + 2), y = r.I16(dest + 4), x = r.I16(dest + 6);
  DibPixels pixels;
  // A record too short to reach the bitmap, or a bitmap the decoder refuses, draws nothing.
  if (r.Size() <= dib || !DecodePackedDib(r.Tail(dib), pixels)) return;
  // Every record but the one without an operation starts with it.
  Image({x, y, x + w, y + h}, pixels, function == wmfSetDibToDev ? kRopSourceCopy : r.U32(kParams));
}

void WmfPlayer::Record(std::uint16_t function, const RecordView& r) {
  switch (function) {
    case wmfSetWindowOrg:
    case wmfSetWindowExt:
    case wmfOffsetWindowOrg:
    case wmfScaleWindowExt:
    case wmfSetMapMode: Mapping(function, r); break;
    case wmfSetBkColor: dc_.bkColor = ColorRef(r.U32(kParams)); break;
    // Mode 2 is opaque; any other value is transparent.
    case wmfSetBkMode: dc_.opaqueBackground = r.U16(kParams) == 2; break;
    // Mode 2 selects winding fill; any other value clears it.
    case wmfSetPolyFillMode: dc_.winding = r.U16(kParams) == 2; break;
    case wmfSetTextAlign: dc_.textAlign = r.U16(kParams); break;
    case wmfSetTextColor: dc_.textColor = ColorRef(r.U32(kParams)); break;
    case wmfSaveDC: SaveDc(); break;
    case wmfRestoreDC: RestoreDc(r.I16(kParams)); break;
    case wmfIntersectClipRect: IntersectClip(Box(r, kParams)); break;
    case wmfTextOut:
    case wmfExtTextOut: TextRecord(function, r); break;
    case wmfStretchDib:
    case wmfDibStretchBlt:
    case wmfDibBitBlt:
    case wmfSetDibToDev: Bitmap(function, r); break;
    case wmfCreatePenIndirect:
    case wmfCreateBrushIndirect:
    case wmfDibCreatePatternBrush:
    case wmfCreateFontIndirect:
    case wmfCreatePalette:
    case wmfCreatePatternBrush:
    case wmfCreateRegion:
    case wmfSelectObject:
    case wmfDeleteObject: Objects(function, r); break;
    // Every unlisted function goes to Shape, whose default ignores it.
    default: Shape(function, r); break;
  }
}

PlayResult WmfPlayer::Play(std::span<const std::uint8_t> file, std::size_t start) {
  PlayResult result;
  std::size_t offset = start;
  while (offset < file.size()) {
    if (file.size() - offset < kWmfRecordHeader) {
      result.truncated = true;
      break;
    }
    const RecordView head(file.subspan(offset, kWmfRecordHeader));
    // The size field counts 16-bit words; doubling in 64 bits keeps a large field from wrapping.
    const std::uint64_t bytes = std::uint64_t(head.U32(0)) * 2;
    const std::uint16_t function = head.U16(4);
    // The end record stops playback before its size is checked.
    if (function == wmfEof) break;
    // A size below the header would never move the offset past this record.
    if (bytes < kWmfRecordHeader) {
      result.corrupt = true;
      break;
    }
    // Playback stops here, and what earlier records drew stays.
    if (bytes > file.size() - offset) {
      result.truncated = true;
      break;
    }
    // Each handler sees only its own record's bytes.
    Record(function, RecordView(file.subspan(offset, std::size_t(bytes))));
    offset += std::size_t(bytes);
  }
  // Running off the end without an end record sets no flag.
  result.sawText = sawText_;
  result.sawWindowExtent = sawWindowExtent_;
  return result;
}

}  // namespace

std::optional<WmfInfo> ParseWmfHeader(std::span<const std::uint8_t> file, std::string& error) {
  WmfInfo info;
  const RecordView view(file);
  std::size_t offset = 0;
  // A placeable header holds the bounding box as left, top, right, bottom at bytes 6 to 13 and
  // units per inch at 14; the standard header follows it.
  if (view.U32(0) == kPlaceableKey) {
    if (file.size() < kPlaceableSize) {
      error = "placeable header is cut short";
      return std::nullopt;
    }
    info.placeable = true;
    info.box = {double(view.I16(6)), double(view.I16(8)), double(view.I16(10)), double(view.I16(12))};
    info.unitsPerInch = view.U16(14);
    offset = kPlaceableSize;
  }
  const std::uint16_t type = view.U16(offset);
  const std::uint16_t headerWords = view.U16(offset + 2);
  // Unlike IsWmf, the version field is not checked here.
  if (!view.Has(offset, kWmfHeaderSize) || (type != 1 && type != 2) || headerWords != kWmfHeaderSize / 2) {
    error = "not a Windows metafile header";
    return std::nullopt;
  }
  // Playback starts right after the standard header.
  info.recordsStart = offset + kWmfHeaderSize;
  return info;
}

PlayResult PlayWmf(std::span<const std::uint8_t> file, const WmfInfo& info, Painter& painter, const MetaRect& frame,
                   double width, double height, bool followWindow) {
  // A new player per call means measuring and rendering passes share no object table or
  // device-context state.
  WmfPlayer player(painter, frame, width, height, followWindow);
  return player.Play(file, info.recordsStart);
}

}  // namespace lumastamp::formats::metafile::detail

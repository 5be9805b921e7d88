// Playing enhanced (32-bit) metafiles: world and page transforms, paths,
// the pen, brush and font objects, shapes, text and bitmaps. Records of the
// EMF+ extension are comments here; dual files draw their plain records.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "formats/metafile/metafile_player.h"

namespace lumastamp::formats::metafile::detail {

namespace {

// Every record starts with a 32-bit type and a 32-bit total size.
constexpr std::size_t kRecordHeader = 8;
constexpr std::uint32_t kPsNull = 5;
// The low four bits of a pen style choose its line pattern; values 0 and 6 to 15 all draw solid.
constexpr std::uint32_t kPsStyleMask = 0x0F;
// This flag marks a geometric pen, whose stated width is honoured.
constexpr std::uint32_t kPsGeometric = 0x00010000;
// The region mode that replaces the clip instead of combining with it.
constexpr int kRgnCopy = 5;

platform::PenStyle EmfPenStyle(std::uint32_t style) {
  switch (style & kPsStyleMask) {
    case 1: return platform::PenStyle::Dash;
    case 2: return platform::PenStyle::Dot;
    case 3: return platform::PenStyle::DashDot;
    case 4: return platform::PenStyle::DashDotDot;
    case kPsNull: return platform::PenStyle::Clear;
    default: return platform::PenStyle::Solid;
  }
}

// Style 1 is clear and 2 is hatched; every other style, including pattern styles, falls back to
// solid. Hatch values 5 and above become DiagCross.
platform::BrushStyle BrushStyleOf(std::uint32_t style, std::uint32_t hatch) {
  if (style == 1) return platform::BrushStyle::Clear;
  if (style != 2) return platform::BrushStyle::Solid;
  switch (hatch) {
    case 0: return platform::BrushStyle::Horizontal;
    case 1: return platform::BrushStyle::Vertical;
    case 2: return platform::BrushStyle::FDiagonal;
    case 3: return platform::BrushStyle::BDiagonal;
    case 4: return platform::BrushStyle::Cross;
    default: return platform::BrushStyle::DiagCross;
  }
}

// Millimetres per logical unit of the fixed map modes.
double MillimetresPerUnit(int mapMode) {
  // For twips this is 25.4 / 1440, about 0.0176 mm. Text, isotropic, anisotropic and unknown modes
  // give 0, which Page takes to mean no fixed scale.
  switch (mapMode) {
    case mmLoMetric: return 0.1;
    case mmHiMetric: return 0.01;
    case mmLoEnglish: return 0.254;
    case mmHiEnglish: return 0.0254;
    case mmTwips: return 25.4 / 1440.0;
    default: return 0.0;
  }
}

// Plays the records of one file against PlayerBase's device context. Points pass through the world
// transform, then the window/viewport mapping, then Output. Pens, brushes and fonts live in a
// table indexed by the handle numbers in the records.
class EmfPlayer final : public PlayerBase {
 public:
  EmfPlayer(Painter& painter, const EmfInfo& info, double width, double height)
      : PlayerBase(painter), info_(info), width_(width), height_(height) {}

  PlayResult Play(std::span<const std::uint8_t> file);

 protected:
  MetaPoint ToDevice(MetaPoint p) const override { return Output(Page(dc_.world.Apply(p))); }

 private:
  MetaPoint Page(MetaPoint q) const;
  // Reference-device pixels to raster pixels.
  MetaPoint Output(MetaPoint d) const {
    // Maps the header's view rectangle onto 0..width_ and 0..height_, with a zero span taken as 1:
    // for a view from 0 to 200 and width_ 100, device x 50 becomes 25.
    const double w = info_.view.right - info_.view.left, h = info_.view.bottom - info_.view.top;
    return {(d.x - info_.view.left) * width_ / (w == 0 ? 1 : w), (d.y - info_.view.top) * height_ / (h == 0 ? 1 : h)};
  }
  void Record(std::uint32_t type, const RecordView& r);
  bool StateRecord(std::uint32_t type, const RecordView& r);
  bool ShapeRecord(std::uint32_t type, const RecordView& r);
  bool PolyRecord(std::uint32_t type, const RecordView& r);
  bool ObjectRecord(std::uint32_t type, const RecordView& r);
  void TextRecord(std::uint32_t type, const RecordView& r);
  void BitmapRecord(std::uint32_t type, const RecordView& r);
  void ClipRegion(const RecordView& r);
  void Select(std::uint32_t index);
  GraphicObject* Slot(std::uint32_t index);
  static std::vector<MetaPoint> Points(const RecordView& r, std::size_t offset, std::size_t count, bool small);
  static MetaRect Rect(const RecordView& r, std::size_t offset) {
    return {double(r.I32(offset)), double(r.I32(offset + 4)), double(r.I32(offset + 8)), double(r.I32(offset + 12))};
  }
  static MetaPoint Point(const RecordView& r, std::size_t offset) {
    return {double(r.I32(offset)), double(r.I32(offset + 4))};
  }
  static Xform XformAt(const RecordView& r, std::size_t offset);
  static bool Sane(const Xform& x);

  // info_ is a reference, so the EmfInfo passed in must outlive the player; PlayEmf keeps both
  // inside one call.
  const EmfInfo& info_;
  double width_, height_;
  // Indexed by handle number; slot 0 is reserved by Play and is never filled.
  std::vector<GraphicObject> objects_;
  // Set when a text record has a nonzero character count, and reported as PlayResult::sawText.
  bool sawText_ = false;
  bool drew_ = false;  // a shape, text or bitmap record was played
  bool sawEmfPlus_ = false;
};

// Isotropic and anisotropic modes scale by viewport extent over window extent. Fixed modes convert
// through millimetres and the reference device's pixels per mm, and every other mode only shifts
// by the origins.
MetaPoint EmfPlayer::Page(MetaPoint q) const {
  const MetaPoint wo = dc_.windowOrg, vo = dc_.viewportOrg;
  if (dc_.mapMode == mmIsotropic || dc_.mapMode == mmAnisotropic) {
    // Zero window extents are taken as 1 so the scale never divides by zero.
    const double wx = dc_.windowExt.x == 0 ? 1 : dc_.windowExt.x, wy = dc_.windowExt.y == 0 ? 1 : dc_.windowExt.y;
    double sx = dc_.viewportExt.x / wx, sy = dc_.viewportExt.y / wy;
    // Isotropic mode uses the smaller magnitude on both axes and keeps each sign: a window of 100
    // x 100 and a viewport of 400 x -200 give sx 4 and sy -2, then 2 and -2.
    if (dc_.mapMode == mmIsotropic) {
      const double s = std::min(std::fabs(sx), std::fabs(sy));
      sx = std::copysign(s, sx);
      sy = std::copysign(s, sy);
    }
    return {(q.x - wo.x) * sx + vo.x, (q.y - wo.y) * sy + vo.y};
  }
  // For example, LoMetric at 3.78 px/mm turns 100 units into 37.8 pixels, with y negated.
  const double mm = MillimetresPerUnit(dc_.mapMode);
  if (mm > 0) {
    // Fixed modes count y upwards.
    return {(q.x - wo.x) * mm * info_.pixelsPerMmX + vo.x, -(q.y - wo.y) * mm * info_.pixelsPerMmY + vo.y};
  }
  return {q.x - wo.x + vo.x, q.y - wo.y + vo.y};
}

// Reads six consecutive 32-bit floats in the order m11, m12, m21, m22, dx, dy.
Xform EmfPlayer::XformAt(const RecordView& r, std::size_t offset) {
  return {r.F32(offset), r.F32(offset + 4), r.F32(offset + 8), r.F32(offset + 12), r.F32(offset + 16),
          r.F32(offset + 20)};
}

// Rejects NaN, infinities and magnitudes above 1e9; callers keep the current transform when this
// fails.
bool EmfPlayer::Sane(const Xform& x) {
  for (double v : {x.m11, x.m12, x.m21, x.m22, x.dx, x.dy})
    if (!std::isfinite(v) || std::fabs(v) > 1e9) return false;
  return true;
}

std::vector<MetaPoint> EmfPlayer::Points(const RecordView& r, std::size_t offset, std::size_t count, bool small) {
  const std::size_t size = small ? 4 : 8;
  // Clamps the declared count to the points that fit in the record: with a 40-byte record, offset
  // 28 and 16-bit points, (40 - 28) / 4 gives at most 3 points, even if the count says 1000.
  const std::size_t available = r.Size() > offset ? (r.Size() - offset) / size : 0;
  count = std::min(count, available);
  std::vector<MetaPoint> points;
  points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = offset + i * size;
    if (small)
      points.push_back({double(r.I16(at)), double(r.I16(at + 2))});
    else
      points.push_back({double(r.I32(at)), double(r.I32(at + 4))});
  }
  return points;
}

GraphicObject* EmfPlayer::Slot(std::uint32_t index) {
  // Handle 0, stock handles and handles at or above kMaxObjects give nullptr, so they never grow
  // the table; any other handle grows it on demand.
  if (index == 0 || (index & kStockObjectFlag) || index >= kMaxObjects) return nullptr;
  if (index >= objects_.size()) objects_.resize(index + 1);
  return &objects_[index];
}

void EmfPlayer::Select(std::uint32_t index) {
  // Stock brushes and pens are set directly; stock fonts and palettes leave the current state
  // alone.
  if (index & kStockObjectFlag) {
    switch (index & ~kStockObjectFlag) {
      case stockWhiteBrush: dc_.brush = {platform::BrushStyle::Solid, 0xFFFFFF, nullptr}; break;
      case stockLtGrayBrush: dc_.brush = {platform::BrushStyle::Solid, 0xC0C0C0, nullptr}; break;
      case stockGrayBrush: dc_.brush = {platform::BrushStyle::Solid, 0x808080, nullptr}; break;
      case stockDkGrayBrush: dc_.brush = {platform::BrushStyle::Solid, 0x404040, nullptr}; break;
      case stockBlackBrush: dc_.brush = {platform::BrushStyle::Solid, 0, nullptr}; break;
      case stockNullBrush: dc_.brush = {platform::BrushStyle::Clear, 0, nullptr}; break;
      case stockWhitePen: dc_.pen = {platform::PenStyle::Solid, 0, 0xFFFFFF}; break;
      case stockBlackPen: dc_.pen = {platform::PenStyle::Solid, 0, 0}; break;
      case stockNullPen: dc_.pen = {platform::PenStyle::Clear, 0, 0}; break;
      default: break;  // fonts and palettes: keep the current ones
    }
    return;
  }
  // Handles beyond the table are ignored. A slot whose kind is not pen, brush or font changes
  // nothing.
  if (index >= objects_.size()) return;
  const GraphicObject& object = objects_[index];
  if (object.kind == GraphicObject::Kind::Pen) dc_.pen = object.pen;
  if (object.kind == GraphicObject::Kind::Brush) dc_.brush = object.brush;
  if (object.kind == GraphicObject::Kind::Font) dc_.font = object.font;
}

// Create records build a local object and store it at the handle at offset 8. Select and Delete
// return early, so they never reach that store. False means the record is not an object record.
bool EmfPlayer::ObjectRecord(std::uint32_t type, const RecordView& r) {
  GraphicObject object;
  switch (type) {
    case emfCreatePen:
      object.kind = GraphicObject::Kind::Pen;
      // Style at 12, width x at 16 and colour at 24; the width y field at 20 is not read.
      object.pen = {EmfPenStyle(r.U32(12)), double(r.I32(16)), ColorRef(r.U32(24))};
      break;
    case emfExtCreatePen: {
      object.kind = GraphicObject::Kind::Pen;
      // Non-geometric (cosmetic) pens get width 0 here.
      const std::uint32_t style = r.U32(28);
      // Cosmetic pens are one pixel whatever their stated width.
      const double width = (style & kPsGeometric) ? double(r.U32(32)) : 0.0;
      // A brush style of 1 at offset 36 makes the pen clear, matching the clear style in
      // BrushStyleOf.
      object.pen = {r.U32(36) == 1 ? platform::PenStyle::Clear : EmfPenStyle(style), width, ColorRef(r.U32(40))};
      break;
    }
    case emfCreateBrushIndirect:
      object.kind = GraphicObject::Kind::Brush;
      object.brush = {BrushStyleOf(r.U32(12), r.U32(20)), ColorRef(r.U32(16)), nullptr};
      break;
    case emfCreateDibPatternBrushPt: {
      object.kind = GraphicObject::Kind::Brush;
      auto pixels = std::make_shared<DibPixels>();
      // The DIB header and bits come as offset/size pairs at 16/20 and 24/28. If decoding fails,
      // the brush keeps no pattern and gets colour 0x808080.
      if (DecodeDib(r.Bytes(r.U32(16), r.U32(20)), r.Bytes(r.U32(24), r.U32(28)), *pixels))
        object.brush.pattern = std::move(pixels);
      else
        object.brush.color = 0x808080;
      break;
    }
    case emfExtCreateFontIndirectW: {
      object.kind = GraphicObject::Kind::Font;
      FontSpec& font = object.font;
      // Height, escapement, weight and the italic, underline, strike-out and charset bytes sit at
      // fixed offsets. The face name is 64 bytes (32 UTF-16 units) from offset 40, and Arial is
      // used when it is empty.
      font.height = r.I32(12);
      font.escapement = r.I32(20);
      font.weight = r.I32(28);
      font.italic = r.U8(32) != 0;
      font.underline = r.U8(33) != 0;
      font.strikeOut = r.U8(34) != 0;
      font.charset = r.U8(35);
      font.family = Utf16ToUtf8(r.Bytes(40, 64));
      if (font.family.empty()) font.family = "Arial";
      break;
    }
    case emfSelectObject: Select(r.U32(8)); return true;
    case emfDeleteObject:
      // Deleting resets the slot to a default object; invalid handles are ignored through Slot.
      if (GraphicObject* slot = Slot(r.U32(8))) *slot = GraphicObject{};
      return true;
    default: return false;
  }
  if (GraphicObject* slot = Slot(r.U32(8))) *slot = std::move(object);
  return true;
}

// Handles state and path records and passes everything else on to ObjectRecord. True tells Record
// that the record was used and drew nothing.
bool EmfPlayer::StateRecord(std::uint32_t type, const RecordView& r) {
  switch (type) {
    case emfSetWindowExtEx:
      // Zero extents are ignored and the old ones kept, so Page never gets a zero viewport or
      // window.
      if (r.I32(8) != 0 && r.I32(12) != 0) dc_.windowExt = Point(r, 8);
      return true;
    case emfSetWindowOrgEx: dc_.windowOrg = Point(r, 8); return true;
    case emfSetViewportExtEx:
      if (r.I32(8) != 0 && r.I32(12) != 0) dc_.viewportExt = Point(r, 8);
      return true;
    case emfSetViewportOrgEx: dc_.viewportOrg = Point(r, 8); return true;
    case emfScaleViewportExtEx:
    case emfScaleWindowExtEx: {
      // The extent is multiplied by numerator over denominator per axis: a window extent of 1000
      // with 1/2 becomes 500. Any zero term leaves the extent unchanged.
      const double xn = r.I32(8), xd = r.I32(12), yn = r.I32(16), yd = r.I32(20);
      if (xn == 0 || xd == 0 || yn == 0 || yd == 0) return true;
      MetaPoint& ext = type == emfScaleWindowExtEx ? dc_.windowExt : dc_.viewportExt;
      ext = {ext.x * xn / xd, ext.y * yn / yd};
      return true;
    }
    case emfSetMapMode: dc_.mapMode = int(r.U32(8)); return true;
    // Value 2 means an opaque background here, and for the fill mode below it means winding.
    case emfSetBkMode: dc_.opaqueBackground = r.U32(8) == 2; return true;
    case emfSetPolyFillMode: dc_.winding = r.U32(8) == 2; return true;
    case emfSetTextAlign: dc_.textAlign = int(r.U32(8)); return true;
    case emfSetTextColor: dc_.textColor = ColorRef(r.U32(8)); return true;
    case emfSetBkColor: dc_.bkColor = ColorRef(r.U32(8)); return true;
    case emfMoveToEx: dc_.current = Point(r, 8); return true;
    case emfSaveDC: SaveDc(); return true;
    case emfRestoreDC: RestoreDc(r.I32(8)); return true;
    case emfIntersectClipRect: IntersectClip(Rect(r, 8)); return true;
    case emfExtSelectClipRgn: ClipRegion(r); return true;
    case emfSetWorldTransform: {
      const Xform x = XformAt(r, 8);
      if (Sane(x)) dc_.world = x;
      return true;
    }
    case emfModifyWorldTransform: {
      const Xform x = XformAt(r, 8);
      const std::uint32_t mode = r.U32(32);
      // Mode 1 resets to identity even when x is not sane. Mode 2 puts x before the current
      // transform and mode 3 after it, in Then's order; mode 4 replaces it, and other modes change
      // nothing.
      if (mode == 1) dc_.world = Xform{};
      if (!Sane(x)) return true;
      if (mode == 2) dc_.world = x.Then(dc_.world);
      if (mode == 3) dc_.world = dc_.world.Then(x);
      if (mode == 4) dc_.world = x;
      return true;
    }
    case emfBeginPath: BeginPath(); return true;
    case emfEndPath: EndPath(); return true;
    case emfCloseFigure: CloseFigure(); return true;
    case emfFillPath: DrawPath(true, false); return true;
    case emfStrokeAndFillPath: DrawPath(true, true); return true;
    case emfStrokePath: DrawPath(false, true); return true;
    case emfAbortPath:
    // Both are played as an empty begin and end pair, which leaves no path open; dc_.clip is not
    // changed here.
    case emfSelectClipPath: BeginPath(); EndPath(); return true;
    default: return ObjectRecord(type, r);
  }
}

// Regions are in reference-device pixels; their bounding box stands in for
// the region, which is exact for the rectangles most files use.
void EmfPlayer::ClipRegion(const RecordView& r) {
  // A region data size below 32 has no bounding rectangle. In copy mode that clears the clip; in
  // any other mode the record does nothing.
  const std::uint32_t size = r.U32(8);
  const std::uint32_t mode = r.U32(12);
  if (size < 32) {
    if (mode == kRgnCopy) {
      dc_.clip.reset();
      painter_.SetClip(dc_.clip);
    }
    return;
  }
  // The bounding rectangle of the region header stands for the whole region.
  const MetaRect box = Rect(r, 32);
  // Only Output is applied, because region coordinates are already reference-device pixels.
  const MetaPoint a = Output({box.left, box.top}), b = Output({box.right, box.bottom});
  MetaRect rect{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  // Every mode other than copy is played as an intersection with the current clip.
  if (mode != kRgnCopy && dc_.clip) {
    rect.left = std::max(rect.left, dc_.clip->left);
    rect.top = std::max(rect.top, dc_.clip->top);
    // Right and bottom are kept no smaller than left and top, so clips that do not overlap give an
    // empty box: a current clip of 0..40 and a new box of 50..200 give 50..50.
    rect.right = std::max(rect.left, std::min(rect.right, dc_.clip->right));
    rect.bottom = std::max(rect.top, std::min(rect.bottom, dc_.clip->bottom));
  }
  dc_.clip = rect;
  painter_.SetClip(dc_.clip);
}

// Returns true for single-shape records and otherwise defers to PolyRecord.
bool EmfPlayer::ShapeRecord(std::uint32_t type, const RecordView& r) {
  switch (type) {
    case emfLineTo: LineTo(Point(r, 8)); return true;
    case emfRectangle: Rectangle(Rect(r, 8)); return true;
    case emfEllipse: Ellipse(Rect(r, 8)); return true;
    // The corner ellipse's width and height follow the rectangle, at 24 and 28.
    case emfRoundRect: RoundRect(Rect(r, 8), r.I32(24), r.I32(28)); return true;
    // The rectangle at 8 bounds the ellipse; the points at 24 and 32 are the start and end
    // radials.
    case emfArc: Arc(Rect(r, 8), Point(r, 24), Point(r, 32), ArcKind::Arc); return true;
    case emfChord: Arc(Rect(r, 8), Point(r, 24), Point(r, 32), ArcKind::Chord); return true;
    case emfPie: Arc(Rect(r, 8), Point(r, 24), Point(r, 32), ArcKind::Pie); return true;
    // Draws lines from the current position through each computed arc point, so the current
    // position ends at the arc's end.
    case emfArcTo: {
      std::vector<MetaPoint> points = ArcPoints(Rect(r, 8), Point(r, 24), Point(r, 32));
      for (const MetaPoint& point : points) LineTo(point);
      return true;
    }
    // Centre at 8, radius at 16, and start and sweep angles in degrees at 20 and 24. Non-finite
    // angles or a radius above 1e7 draw nothing.
    case emfAngleArc: {
      const MetaPoint c = Point(r, 8);
      const double radius = r.U32(16), start = r.F32(20), sweep = r.F32(24);
      if (!std::isfinite(start) || !std::isfinite(sweep) || radius > 1e7) return true;
      // One step per 3 degrees, clamped to 2..720: a 90-degree sweep gives 30 steps and 31 points.
      const int steps = std::clamp(int(std::fabs(sweep) / 3), 2, 720);
      for (int i = 0; i <= steps; ++i) {
        const double a = (start + sweep * i / steps) * std::numbers::pi / 180;
        // y is subtracted because angles count counterclockwise while device y grows downwards.
        LineTo({c.x + radius * std::cos(a), c.y - radius * std::sin(a)});
      }
      return true;
    }
    default: return PolyRecord(type, r);
  }
}

bool EmfPlayer::PolyRecord(std::uint32_t type, const RecordView& r) {
  // The 16-bit variants form one contiguous range of record types. In all of them the count sits
  // at 24 and the points start at 28, after the bounds.
  const bool small = type >= emfPolyBezier16 && type <= emfPolyPolygon16;
  switch (type) {
    case emfPolygon:
    case emfPolygon16: PolyPolygon({Points(r, 28, r.U32(24), small)}); return true;
    case emfPolyline:
    case emfPolyline16: Polyline(Points(r, 28, r.U32(24), small)); return true;
    case emfPolylineTo:
    case emfPolylineTo16:
      for (const MetaPoint& point : Points(r, 28, r.U32(24), small)) LineTo(point);
      return true;
    case emfPolyBezier:
    case emfPolyBezier16: {
      const std::vector<MetaPoint> points = Points(r, 28, r.U32(24), small);
      if (points.empty()) return true;
      std::vector<MetaPoint> line = {points[0]};
      // Each group of three points continues from the last point drawn; 1 or 2 leftover points are
      // dropped, so 7 points make 2 curves.
      for (std::size_t i = 1; i + 2 < points.size(); i += 3) {
        const auto piece = Bezier(line.back(), points[i], points[i + 1], points[i + 2]);
        line.insert(line.end(), piece.begin(), piece.end());
      }
      Polyline(std::move(line));
      return true;
    }
    case emfPolyBezierTo:
    case emfPolyBezierTo16: PathBezierTo(Points(r, 28, r.U32(24), small)); return true;
    case emfPolyPolygon:
    case emfPolyPolygon16:
    case emfPolyPolyline:
    case emfPolyPolyline16: {
      // The number of figures is at 24 and the per-figure counts start at 32, followed by the
      // points; the total point count at 28 is not read.
      const std::size_t count = r.U32(24);
      // For 2 figures with 8-byte points, the counts fill 32..40 and the first figure starts at
      // 40. If its count is 3, the second starts at 64.
      if (!r.Has(32, count * 4)) return true;
      std::size_t offset = 32 + count * 4;
      const std::size_t pointSize = small ? 4 : 8;
      Polygons polygons;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t points = r.U32(32 + 4 * i);
        // Figures are taken in order up to the first one that does not fit; those before it are
        // still drawn.
        if (!r.Has(offset, points * pointSize)) break;
        polygons.push_back(Points(r, offset, points, small));
        offset += points * pointSize;
      }
      if (type == emfPolyPolygon || type == emfPolyPolygon16) {
        PolyPolygon(polygons);
      } else {
        for (auto& polyline : polygons) Polyline(std::move(polyline));
      }
      return true;
    }
    default: return false;
  }
}

// Reference point at 36, character count at 44, string offset at 48 and options at 52, all
// relative to the record start.
void EmfPlayer::TextRecord(std::uint32_t type, const RecordView& r) {
  const MetaPoint at = Point(r, 36);
  const std::size_t count = r.U32(44);
  const std::size_t offset = r.U32(48);
  const std::uint32_t options = r.U32(52);
  std::optional<MetaRect> opaque;
  // The rectangle at 56 is used only when the options ask for an opaque background.
  if (options & kEtoOpaque) opaque = Rect(r, 56);
  const bool wide = type == emfExtTextOutW;
  // Rejecting counts larger than the whole record keeps the byte-length product small.
  if (count > r.Size()) return;
  const std::span<const std::uint8_t> bytes = r.Bytes(offset, count * (wide ? 2 : 1));
  // An empty span for a nonzero count means the string lies outside the record, so nothing is
  // drawn.
  if (bytes.empty() && count != 0) return;
  sawText_ = sawText_ || count != 0;
  Text(at, wide ? Utf16ToUtf8(bytes) : AnsiToUtf8(bytes, dc_.font.charset), opaque);
}

// Three layouts share the destination origin at 24/28. StretchDIBits has its size at 72/76 and its
// ROP at 68. SetDIBitsToDevice has its size at 40/44 and always copies. BitBlt and StretchBlt have
// their size at 32/36, their ROP at 40 and the source bitmap pairs from 84.
void EmfPlayer::BitmapRecord(std::uint32_t type, const RecordView& r) {
  MetaRect dest;
  std::size_t headerAt = 0;
  std::uint32_t rop = kRopSourceCopy;
  if (type == emfStretchDiBits) {
    const double x = r.I32(24), y = r.I32(28), w = r.I32(72), h = r.I32(76);
    dest = {x, y, x + w, y + h};
    headerAt = 48;
    rop = r.U32(68);
  } else if (type == emfSetDiBitsToDevice) {
    const double x = r.I32(24), y = r.I32(28), w = r.I32(40), h = r.I32(44);
    dest = {x, y, x + w, y + h};
    headerAt = 48;
  } else {
    const double x = r.I32(24), y = r.I32(28), w = r.I32(32), h = r.I32(36);
    dest = {x, y, x + w, y + h};
    headerAt = 84;
    rop = r.U32(40);
    // A zero header size means there is no source bitmap, so the ROP is played as a pattern fill
    // of the destination.
    if (r.U32(headerAt + 4) == 0) {
      PatternBlt(dest, rop);
      return;
    }
  }
  DibPixels pixels;
  // Offset/size pairs of the bitmap header and the bits; if decoding fails, nothing is drawn.
  const auto header = r.Bytes(r.U32(headerAt), r.U32(headerAt + 4));
  const auto bits = r.Bytes(r.U32(headerAt + 8), r.U32(headerAt + 12));
  if (DecodeDib(header, bits, pixels)) Image(dest, pixels, rop);
}

void EmfPlayer::Record(std::uint32_t type, const RecordView& r) {
  // Order matters: state and object records first, then shapes and polygons, then text, bitmaps
  // and comments. drew_ is set even when a drawing record's data proves unusable.
  if (StateRecord(type, r)) return;
  if (ShapeRecord(type, r)) {
    drew_ = true;
    return;
  }
  switch (type) {
    case emfExtTextOutA:
    case emfExtTextOutW:
      TextRecord(type, r);
      drew_ = true;
      break;
    case emfBitBlt:
    case emfStretchBlt:
    case emfStretchDiBits:
    case emfSetDiBitsToDevice:
      BitmapRecord(type, r);
      drew_ = true;
      break;
    // EMF+ records ride in comments; dual files repeat their drawing in
    // plain records, which are what this player draws.
    case emfComment: sawEmfPlus_ = sawEmfPlus_ || r.U32(12) == kEmfPlusSignature; break;
    default: break;
  }
}

PlayResult EmfPlayer::Play(std::span<const std::uint8_t> file) {
  PlayResult result;
  // Reserves slot 0, which no handle may use.
  objects_.resize(1);
  std::size_t offset = 0;
  while (offset < file.size()) {
    if (file.size() - offset < kRecordHeader) {
      result.truncated = true;
      break;
    }
    const RecordView head(file.subspan(offset, kRecordHeader));
    const std::uint32_t type = head.U32(0);
    const std::uint32_t size = head.U32(4);
    // A size below the header or not a multiple of 4 marks the file corrupt. A size that runs past
    // the end marks it truncated, and either one stops playing.
    if (size < kRecordHeader || size % 4 != 0) {
      result.corrupt = true;
      break;
    }
    if (size > file.size() - offset) {
      result.truncated = true;
      break;
    }
    // The end record stops playing without setting either flag.
    if (type == emfEof) break;
    // The header record is skipped because ParseEmfHeader has already read it.
    if (type != emfHeader) Record(type, RecordView(file.subspan(offset, size)));
    offset += size;
  }
  result.sawText = sawText_;
  // True only when a comment carried the EMF+ signature and no plain record drew anything.
  result.emfPlusOnly = sawEmfPlus_ && !drew_;
  return result;
}

}  // namespace

std::optional<EmfInfo> ParseEmfHeader(std::span<const std::uint8_t> file, std::string& error) {
  const RecordView view(file);
  // Needs the header record type at 0 and the signature at 40. The header size at 4 must be at
  // least the minimum and fit in the file.
  if (file.size() < kEmfMinHeader || view.U32(0) != emfHeader || view.U32(40) != kEmfSignature) {
    error = "not an enhanced metafile header";
    return std::nullopt;
  }
  const std::uint32_t headerSize = view.U32(4);
  if (headerSize < kEmfMinHeader || headerSize > file.size()) {
    error = "enhanced metafile header size " + std::to_string(headerSize) + " is impossible";
    return std::nullopt;
  }
  EmfInfo info;
  info.bounds = {double(view.I32(8)), double(view.I32(12)), double(view.I32(16)), double(view.I32(20))};
  info.frame = {double(view.I32(24)), double(view.I32(28)), double(view.I32(32)), double(view.I32(36))};
  // Reference device size in pixels at 72/76 and in millimetres at 80/84.
  const double deviceX = view.I32(72), deviceY = view.I32(76);
  const double mmX = view.I32(80), mmY = view.I32(84);
  // A missing reference device is taken as a 96 dpi screen.
  info.pixelsPerMmX = deviceX > 0 && mmX > 0 ? deviceX / mmX : 96.0 / 25.4;
  info.pixelsPerMmY = deviceY > 0 && mmY > 0 ? deviceY / mmY : 96.0 / 25.4;
  const MetaRect& b = info.bounds;
  // Bounds count inclusive device pixels, so 0..99 becomes a view 100 wide. Reversed bounds, or
  // bounds where both spans are zero, use the frame instead.
  if (b.right >= b.left && b.bottom >= b.top && (b.right > b.left || b.bottom > b.top)) {
    info.view = {b.left, b.top, b.right + 1, b.bottom + 1};
  } else {
    const MetaRect& f = info.frame;
    // The frame is in hundredths of a millimetre: a right edge of 2540 is 25.4 mm, which is 96
    // pixels at 3.78 px/mm.
    info.view = {f.left / 100 * info.pixelsPerMmX, f.top / 100 * info.pixelsPerMmY,
                 f.right / 100 * info.pixelsPerMmX, f.bottom / 100 * info.pixelsPerMmY};
  }
  return info;
}

PlayResult PlayEmf(std::span<const std::uint8_t> file, const EmfInfo& info, Painter& painter, double width,
                   double height) {
  // A new player for each call, so object tables and flags never carry over between files.
  EmfPlayer player(painter, info, width, height);
  return player.Play(file);
}

}  // namespace lumastamp::formats::metafile::detail

/*
 * Turns object records into pixels. DrawObject maps an object's box into a bitmap, sets pen and
 * brush on a canvas, and draws either text (straight or along a path) or a shape, recording the
 * drawn bounds in the record. ObjectRenderer::RenderObjects calls RenderOne for each handle.
 * RenderOne finds the target region the object may change and opens a TargetPatch over it. It then
 * either draws into the patch directly or draws colour and coverage planes into a cache, blends
 * them over the patch, and commits changed pixels back. The cache key covers everything except the
 * background, so a repeated identical object reuses its planes.
 */
#include "marking/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "marking/pixel_rows.h"
#include "platform/fonts.h"

namespace lumastamp::marking {

using image::ImageBuffer;
using platform::PlatformBitmap;

// The coordinate is zoomed and floored, then the scroll is subtracted. For example, x 3 at zoom
// 1.5 with scroll 2 gives floor(4.5) - 2 = 2.
int ViewMapping::MapX(int x) const { return int(std::floor(x * zoomX)) - scrollX; }
int ViewMapping::MapY(int y) const { return int(std::floor(y * zoomY)) - scrollY; }

// ObjTextQuality of text drawn without antialiasing.
constexpr std::uint8_t kNonAntialiasedQuality = 5;

// Values above 6 fall back to the default quality.
platform::FontQuality FontQualityFor(std::uint8_t objTextQuality) {
  using platform::FontQuality;
  switch (objTextQuality) {
    case 0: return FontQuality::Antialiased;
    case 1: return FontQuality::ClearType;
    case 2: return FontQuality::ClearTypeNatural;
    case 3: return FontQuality::Default;
    case 4: return FontQuality::Draft;
    case 5: return FontQuality::NonAntialiased;
    case 6: return FontQuality::Proof;
    default: return FontQuality::Default;
  }
}

namespace {

// Windows quality codes, kept in the object's logical font.
std::uint8_t QualityCode(std::uint8_t objTextQuality) {
  // Indexed by the same ObjTextQuality values as FontQualityFor. Values of 7 and above give 0.
  static constexpr std::uint8_t kCodes[] = {4, 5, 6, 0, 1, 3, 2};
  return objTextQuality < 7 ? kCodes[objTextQuality] : 0;
}

struct Mapped {
  int L, T, R, B;
  double zx, zy;
};

// The view mapping is applied first and the result is then multiplied by the scale; the zoom
// factors are multiplied by the scale too. For example, left 10 at zoom 2 with scroll 5 and scale
// 2 maps to (20 - 5) * 2 = 30.
Mapped MapBox(const ObjectRecord& r, int scale, const ViewMapping* mapping) {
  Mapped m{};
  m.zx = (mapping ? mapping->zoomX : 1.0) * scale;
  m.zy = (mapping ? mapping->zoomY : 1.0) * scale;
  auto mx = [&](int x) { return (mapping ? mapping->MapX(x) : x) * scale; };
  auto my = [&](int y) { return (mapping ? mapping->MapY(y) : y) * scale; };
  m.L = mx(r.left);
  m.T = my(r.top);
  m.R = mx(r.right);
  m.B = my(r.bottom);
  return m;
}

// Background-copy objects draw with width 1. With zoomObjectsWidth, the width is scaled by the
// smaller zoom and rounded up, with a minimum of 1: width 3 at zooms 0.5 and 0.4 gives ceil(1.2) =
// 2.
int DrawnPenWidth(const ObjectRecord& r, const Mapped& m, const RenderSettings& s) {
  const int width = r.backgroundCopy ? 1 : r.penWidth;
  return s.zoomObjectsWidth ? int(std::ceil(std::max(std::min(m.zx, m.zy) * width, 1.0))) : width;
}

// Grows the drawn bounds to take in both corners. This only works because DrawObject first resets
// the bounds to inverted extremes.
void Extend(ObjectRecord& r, int x1, int y1, int x2, int y2) {
  r.drawnLeft = std::min({r.drawnLeft, x1, x2});
  r.drawnTop = std::min({r.drawnTop, y1, y2});
  r.drawnRight = std::max({r.drawnRight, x1, x2});
  r.drawnBottom = std::max({r.drawnBottom, y1, y2});
}

}  // namespace

platform::FontRequest FontRequestFor(const FontDescription& font, int height) {
  platform::FontRequest request;
  request.family = font.FaceName();
  request.height = height;
  request.weight = font.weight;
  request.italic = font.italic != 0;
  request.underline = font.underline != 0;
  request.strikeOut = font.strikeOut != 0;
  return request;
}

namespace {

// Path points are fractions of the box. Characters are placed at a fixed integer step along the
// polyline, where the step is the total length divided by the character count, truncated. For
// example, a length of 100 with 4 characters gives positions 0, 25, 50 and 75.
void DrawTextAlongPath(ObjectRecord& r, platform::DrawCanvas& canvas, const Mapped& m) {
  const std::string& text = *r.text;
  if (text.empty() || r.pathPoints.size() < 2) return;
  std::vector<std::pair<double, double>> points;
  for (const auto& [px, py] : r.pathPoints) points.emplace_back(m.L + px * (m.R - m.L), m.T + py * (m.B - m.T));
  double length = 0;
  for (std::size_t i = 1; i < points.size(); ++i)
    length += std::hypot(points[i].first - points[i - 1].first, points[i].second - points[i - 1].second);
  const int step = int(std::trunc(length / double(text.size())));
  double walked = 0;
  std::size_t segment = 1;
  double segmentStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i, walked += step) {
    // Moves to the next segment while the walked distance lies past the end of the current one.
    // The last segment is never passed, so overshoot is clamped to its end by t.
    while (segment + 1 < points.size()) {
      const double seg = std::hypot(points[segment].first - points[segment - 1].first,
                                    points[segment].second - points[segment - 1].second);
      if (walked <= segmentStart + seg) break;
      segmentStart += seg;
      ++segment;
    }
    const auto& a = points[segment - 1];
    const auto& b = points[segment];
    const double seg = std::max(std::hypot(b.first - a.first, b.second - a.second), 1e-9);
    const double t = std::clamp((walked - segmentStart) / seg, 0.0, 1.0);
    const int x = int(a.first + t * (b.first - a.first)), y = int(a.second + t * (b.second - a.second));
    // An angle of -10 means following the segment's direction. The angle is in tenths of a degree
    // and is negated because y grows downward.
    const int angle = r.pathCharAngle == -10
                          ? int(std::lround(-std::atan2(b.second - a.second, b.first - a.first) * 1800 / M_PI))
                          : r.pathCharAngle;
    const std::string one(1, text[i]);
    const platform::TextExtent extent = canvas.MeasureText(one);
    // Each character is centred horizontally on its point, with its cell ending at the point's y.
    canvas.TextOut(x - extent.width / 2, y - extent.height, one, r.penColor, angle);
    // The bounds grow by a full extent on every side, which covers any rotation of the glyph.
    Extend(r, x - extent.width, y - extent.height, x + extent.width, y + extent.height);
  }
}

void DrawText(ObjectRecord& r, int hobj, platform::DrawCanvas& canvas, const Mapped& m, const RenderSettings& s) {
  if (!r.text) return;
  const int L = m.L, T = m.T, R = m.R, B = m.B;
  // While its text is edited in place, the object only gets an outline with a clear brush, and its
  // text is not drawn.
  if (hobj >= 0 && hobj == s.editingHandle) {
    canvas.SetBrush({r.brushColor, 255, platform::BrushStyle::Clear});
    canvas.Rectangle(L - 1, T - 1, R + 2, B + 2);
    return;
  }
  FontDescription font = r.font.value_or(FontDescription{});
  // The quality code is written both into the local copy and into the record's own font.
  font.quality = QualityCode(r.textQuality);
  if (r.font) r.font->quality = font.quality;
  // A font height of 0 makes the text fill the box height. Otherwise the height is zoomed and
  // truncated.
  const int height = font.height != 0 ? int(std::trunc(font.height * m.zy)) : B - T;
  platform::FontRequest request = FontRequestFor(font, height);
  request.quality = FontQualityFor(r.textQuality);
  if (!canvas.SetFont(request)) return;
  if (!r.pathPoints.empty()) {
    DrawTextAlongPath(r, canvas, m);
    return;
  }
  // The escapement is in tenths of a degree, converted here to radians.
  const double theta = font.escapement / 10.0 * M_PI / 180.0;
  const platform::TextExtent extent = canvas.MeasureText(*r.text);
  const double W = extent.width, H = extent.height;
  // Centres the rotated text vertically. With no rotation, a box 40 high and text 20 high give v =
  // (40 - 20) / 2 = 10.
  const int v = int(std::trunc(std::sin(theta) * W + ((B - T) - std::cos(theta) * H))) / 2;
  int offset = 0;
  const bool pen = r.penStyle != platform::PenStyle::Clear;
  // Case 0 starts near the left edge, case 1 ends at the right edge, and cases 2 and 3 centre the
  // text. For example, a box 100 wide with text 60 wide and no rotation gives a centred offset of
  // 20. Any other value leaves the offset at 0.
  switch (r.textAlign) {
    case 0:
      offset = std::abs(int(std::trunc(std::sin(theta) * H)));
      // Visible pens push the text inward by the zoomed pen width plus one.
      if (pen) offset += int(std::nearbyint(m.zx * (r.penWidth + 1)));
      break;
    case 1:
      offset = int(std::trunc((R - L) - std::cos(theta) * W));
      if (pen) offset -= int(std::nearbyint(m.zx * (r.penWidth + 1)));
      break;
    case 2:
    case 3: offset = int(std::trunc(((R - L) - std::cos(theta) * W) - std::sin(theta) * H)) / 2; break;
    default: break;
  }
  // The box is painted with the current pen and brush first; the text is then clipped to the box.
  canvas.Rectangle(L, T, R + 1, B + 1);
  const platform::ClipRect clip{L, T, R, B};
  canvas.TextOut(L + offset, T + v, *r.text, r.penColor, font.escapement, &clip);
}

// Right and bottom are passed as +1 so that the box's inclusive edges are filled. Kinds not listed
// here draw nothing.
void DrawShape(ObjectRecord& r, platform::DrawCanvas& canvas, const Mapped& m) {
  switch (r.kind) {
    case okLine:
    case okRuler:
    case okLabelLine: canvas.Line(m.L, m.T, m.R, m.B); break;
    case okBox: canvas.Rectangle(m.L, m.T, m.R + 1, m.B + 1); break;
    case okEllipse:
    case okArc: canvas.Ellipse(m.L, m.T, m.R + 1, m.B + 1); break;
    case okPolyline:
      for (std::size_t i = 1; i < r.polyline.size(); ++i)
        canvas.Line(r.polyline[i - 1].first, r.polyline[i - 1].second, r.polyline[i].first, r.polyline[i].second);
      break;
    default: break;
  }
}

}  // namespace

bool DrawObject(ObjectRecord& r, const DrawPass& pass, const DrawTarget& target, const RenderSettings& s,
                const DrawHooks* hooks) {
  const int hobj = pass.hobj, scale = pass.scale;
  const bool drawingAlpha = pass.drawingAlpha;
  const ViewMapping* mapping = pass.mapping;
  const Mapped m = MapBox(r, scale, mapping);
  // The renderer is used only for the colour pass. Antialiasing is off while dragging.
  platform::DrawCanvas canvas(target.bitmap, !drawingAlpha && s.rendererPresent, s.objAntialias && !s.fastDrag);
  canvas.SetOrigin(target.originX, target.originY);
  const int penWidth = DrawnPenWidth(r, m, s);
  canvas.SetPen({r.penColor, r.transparency, double(penWidth), r.penStyle, false});
  canvas.SetBrush({r.brushColor, r.transparency, r.brushStyle});
  // The bounds are reset before the visibility test, so an object that is skipped leaves inverted,
  // empty bounds that Extend can only grow.
  r.drawnLeft = r.drawnTop = 2000000000;
  r.drawnRight = r.drawnBottom = -2000000000;
  r.drawnPenWidth = penWidth;
  if ((r.flags & kFlagVisible) == 0) return false;
  // The mapped box is tested against the client area scaled like the box. An object wholly outside
  // it returns false without drawing.
  if (pass.clipTest && mapping != nullptr) {
    const int cw = mapping->clientWidth * scale, ch = mapping->clientHeight * scale;
    if (std::max(m.L, m.R) < 0 || std::min(m.L, m.R) >= cw || std::max(m.T, m.B) < 0 || std::min(m.T, m.B) >= ch)
      return false;
  }
  const TargetRect rect{m.L, m.T, m.R, m.B};
  bool handled = false;
  // The before hook may take over the drawing by setting handled. The bounds are extended either
  // way, and the after hook still runs.
  if (hooks && hooks->before) hooks->before(hobj, target.bitmap, rect, drawingAlpha, handled);
  Extend(r, m.L, m.T, m.R, m.B);
  if (!handled) {
    if (r.kind == okText) {
      canvas.SetPen({r.penColor, r.transparency, double(penWidth), r.penStyle, true});
      DrawText(r, hobj, canvas, m, s);
    } else {
      DrawShape(r, canvas, m);
    }
  }
  if (hooks && hooks->after) hooks->after(hobj, target.bitmap, rect, drawingAlpha);
  return true;
}

// ------------------------------------------------------------------ target patches

namespace {

// A 24-bit copy of a rectangle of the target that objects are drawn into;
// Commit writes back only what changed, in the target's own format, so a
// stamp never touches pixels outside the objects and never re-quantizes a
// palette picture.
class TargetPatch {
 public:
  // A platform 24-bit target is drawn into directly. The patch then spans the whole target, so its
  // origin is 0,0 and patch coordinates equal target coordinates. Any other target is copied into
  // an owned w by h bitmap, row by row.
  bool Open(ImageBuffer& target, int x, int y, int w, int h, std::string& error) {
    target_ = &target;
    x_ = x;
    y_ = y;
    w_ = w;
    h_ = h;
    if (target.Location() == image::locPlatformBitmap && target.PixelFormat() == image::pf24RGB) {
      bitmap_ = target.PlatformBitmap();
      if (bitmap_ != nullptr && bitmap_->Format() == platform::BitmapFormat::Bgr24) {
        direct_ = true;
        x_ = y_ = 0;
        return true;
      }
    }
    direct_ = false;
    if (!own_.Create(w, h, platform::BitmapFormat::Bgr24)) {
      error = "not enough memory for a " + std::to_string(w) + " x " + std::to_string(h) + " drawing region";
      return false;
    }
    bitmap_ = &own_;
    // The copy as read is kept only for formats other than 24-bit, so Commit writes back just the
    // pixels that changed. For 24-bit targets every pixel of the patch is written.
    if (target.PixelFormat() != image::pf24RGB) original_.resize(std::size_t(w) * std::size_t(h) * 3);
    for (int row = 0; row < h; ++row) {
      if (!reader_.Read(target, y + row, x, w, own_.ScanLine(row))) {
        error = "cannot read the picture's " + std::string(image::PixelFormatName(target.PixelFormat())) + " pixels";
        return false;
      }
      if (!original_.empty())
        std::memcpy(&original_[std::size_t(row) * std::size_t(w) * 3], own_.ScanLine(row), std::size_t(w) * 3);
    }
    return true;
  }

  PlatformBitmap& Bitmap() { return *bitmap_; }
  const PlatformBitmap& Bitmap() const { return *bitmap_; }
  int X() const { return x_; }
  int Y() const { return y_; }

  // Must follow the drawing. A direct patch already holds the result, so nothing needs to be
  // written.
  bool Commit() {
    if (direct_) return true;
    for (int row = 0; row < h_; ++row) {
      const std::uint8_t* before = original_.empty() ? nullptr : &original_[std::size_t(row) * std::size_t(w_) * 3];
      if (!writer_.Write(*target_, y_ + row, x_, w_, own_.ScanLine(row), before)) return false;
    }
    return true;
  }

 private:
  ImageBuffer* target_ = nullptr;
  PlatformBitmap* bitmap_ = nullptr;
  PlatformBitmap own_;
  std::vector<std::uint8_t> original_;
  RowReader24 reader_;
  RowWriter24 writer_;
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  bool direct_ = false;
};

struct Region {
  int x1, y1, x2, y2;  // inclusive
  bool Empty() const { return x2 < x1 || y2 < y1; }
  int Width() const { return x2 - x1 + 1; }
  int Height() const { return y2 - y1 + 1; }
};

// Intersects the region with 0..w-1 and 0..h-1. The result may be empty.
Region Clip(Region r, int w, int h) { return {std::max(r.x1, 0), std::max(r.y1, 0), std::min(r.x2, w - 1), std::min(r.y2, h - 1)}; }

// Reduces the region (x1..x2, y1..y2) of `from` by 2 into `to`, whose size
// is the region's halved toward zero: the triangle filter of a 2:1
// reduction (weights 1-3-3-1 per axis), reading nothing outside the region.
void ReduceRegion(const PlatformBitmap& from, const Region& region, PlatformBitmap& to, int channels) {
  static constexpr int kWeights[4] = {1, 3, 3, 1};
  for (int y = 0; y < to.Height(); ++y) {
    std::uint8_t* out = to.ScanLine(y);
    for (int x = 0; x < to.Width(); ++x) {
      for (int c = 0; c < channels; ++c) {
        int sum = 0, weight = 0;
        for (int j = 0; j < 4; ++j) {
          // Output pixel x reads source offsets 2x - 1 to 2x + 2. Taps outside the region are
          // dropped and the sum is normalised by the weights that remain: at x = 0, columns 0 to 2
          // carry weights 3, 3 and 1. Columns 2x and 2x + 1 always lie inside the region, so the
          // weight is never 0.
          const int sy = region.y1 + 2 * y - 1 + j;
          if (sy < region.y1 || sy > region.y2) continue;
          const std::uint8_t* row = from.ScanLine(sy);
          for (int i = 0; i < 4; ++i) {
            const int sx = region.x1 + 2 * x - 1 + i;
            if (sx < region.x1 || sx > region.x2) continue;
            const int wgt = kWeights[i] * kWeights[j];
            sum += wgt * row[channels * sx + c];
            weight += wgt;
          }
        }
        // Adding half the weight rounds the average to the nearest value.
        out[channels * x + c] = std::uint8_t((sum + weight / 2) / weight);
      }
    }
  }
}

void AppendBytes(std::string& key, const void* data, std::size_t size) {
  key.append(static_cast<const char*>(data), size);
}

template <typename T>
void Append(std::string& key, const T& value) {
  AppendBytes(key, &value, sizeof value);
}

// Everything the work planes depend on except the target's pixels.
std::string CacheKey(const ObjectRecord& r, int hobj, const Mapped& m, const Region& plane, int factor,
                     const RenderSettings& s) {
  std::string key;
  // The box is stored relative to the plane, so the same object drawn at another place with the
  // same size and clipping gives the same key.
  const int fields[] = {r.kind, r.transparency, int(r.penColor), int(r.penStyle), r.penWidth, int(r.brushColor),
                        int(r.brushStyle), r.textQuality, r.textAlign, r.pathCharAngle, r.flags,
                        m.L - plane.x1, m.T - plane.y1, m.R - m.L, m.B - m.T, plane.Width(),
                        plane.Height(), factor, s.objAntialias, s.zoomObjectsWidth, s.rendererPresent,
                        hobj == s.editingHandle, r.softShadow.Enabled, r.softShadow.OffsetX, r.softShadow.OffsetY,
                        r.softShadow.Intensity, int(r.softShadow.ShadowColor)};
  AppendBytes(key, fields, sizeof fields);
  Append(key, r.softShadow.Radius);
  Append(key, m.zx);
  Append(key, m.zy);
  if (r.font) {
    FontDescription font = *r.font;
    font.quality = 0;  // rewritten at every drawing from textQuality, which is in the key
    Append(key, font);
  }
  for (const auto& p : r.pathPoints) Append(key, p);
  if (r.text) key += *r.text;
  return key;
}

// The work planes of the last object drawn through them, kept for the next
// drawing of the same object over other pixels (batch stamping).
struct RenderCache {
  std::string key;
  WorkPlanes planes;   // at the rendering factor
  WorkPlanes reduced;  // the composite region reduced to target size, when the factor is 2
  Region composite{0, 0, -1, -1};  // where the result lands, in target-size plane coordinates
  int sourceX = 0, sourceY = 0;    // its top-left in the planes composited from
};

// Sets a record's fields for one drawing and puts them back however the
// drawing ends.
class RecordChange {
 public:
  // The whole record is copied, but only the pen colour, brush colour and text quality are
  // restored when the scope ends, on any return.
  explicit RecordChange(ObjectRecord& record) : record_(record), saved_(record) {}
  ~RecordChange() {
    record_.penColor = saved_.penColor;
    record_.brushColor = saved_.brushColor;
    record_.textQuality = saved_.textQuality;
  }
  RecordChange(const RecordChange&) = delete;
  RecordChange& operator=(const RecordChange&) = delete;

 private:
  ObjectRecord& record_;
  const ObjectRecord saved_;
};

}  // namespace

// Derived from RenderCache so that the header only needs the forward declaration.
struct ObjectRenderer::Cached : RenderCache {};

// How the objects of one RenderObjects call are drawn.
struct ObjectRenderer::Job {
  bool forMerge = false;
  int factor = 1;  // supersampling
  bool supersampled = false;
  const RenderSettings& settings;
  const ViewMapping* mapping = nullptr;
  const DrawHooks* hooks = nullptr;
  int hobj = -1;
};

namespace {

// The target rectangle an object may change: its box grown by the pen, a
// little, and its shadow's reach, clipped to the target; none when it
// lies wholly outside the target or, on screen, outside the view.
std::optional<Region> PlaneOf(const ObjectRecord& r, const Mapped& box, const RenderSettings& s, int factor,
                              bool forMerge, const ViewMapping* mapping, int width, int height) {
  const int pen = DrawnPenWidth(r, box, s);
  const int f = factor;
  // The shadow margin is measured at the supersampling scale and divided back, rounding up: a
  // margin of 7 at factor 2 gives 4.
  const int margin =
      r.softShadow.Enabled && !s.fastDrag
          ? (SoftShadowMargin(r.softShadow.OffsetX * f, r.softShadow.OffsetY * f, r.softShadow.Radius * f) + f - 1) / f
          : 0;
  const int grow = pen + 2 + margin;
  const Region plane = Clip({std::min(box.L, box.R) - grow, std::min(box.T, box.B) - grow,
                             std::max(box.L, box.R) + grow, std::max(box.T, box.B) + grow},
                            width, height);
  if (plane.Empty()) return std::nullopt;
  // Only on-screen drawing checks the plane against the view's client area.
  if (!forMerge && mapping != nullptr) {
    const bool visible =
        plane.x2 >= 0 && plane.x1 < mapping->clientWidth && plane.y2 >= 0 && plane.y1 < mapping->clientHeight;
    if (!visible) return std::nullopt;
  }
  return plane;
}

// Copies the target's pixels under the plane into the colour plane,
// enlarged by the factor: the object is drawn over the background.
void CopyBackground(const TargetPatch& patch, const Region& plane, int f, PlatformBitmap& color) {
  // Integer division spreads each target pixel over an f by f block. At f = 2, plane columns 0 and
  // 1 both read target column plane.x1.
  for (int y = 0; y < color.Height(); ++y)
    for (int x = 0; x < color.Width(); ++x)
      std::memcpy(color.ScanLine(y) + 3 * x,
                  patch.Bitmap().ScanLine(plane.y1 - patch.Y() + y / f) + 3 * (plane.x1 - patch.X() + x / f), 3);
}

enum class PlanesResult { Drawn, Nothing, Failed };

// Draws the object into the cache's planes: its colours, its coverage
// (the transparency as grey), the soft shadow, and the reduction of a
// supersampled drawing to target size.
PlanesResult DrawPlanes(ObjectRecord& r, int hobj, const Region& plane, const TargetPatch& patch, int f,
                        const ViewMapping* mapping, const RenderSettings& s, const DrawHooks* hooks, RenderCache& cache,
                        std::string& error) {
  // The key is cleared first, so planes left half-drawn by a failed or empty drawing never match a
  // later key.
  cache.key.clear();
  // The planes are reallocated only when their size changes, which keeps memory across repeated
  // drawings.
  if ((cache.planes.Width() != plane.Width() * f || cache.planes.Height() != plane.Height() * f) &&
      !cache.planes.Create(plane.Width() * f, plane.Height() * f)) {
    error = "not enough memory for the object's work bitmap";
    return PlanesResult::Failed;
  }
  WorkPlanes& p = cache.planes;
  {
    platform::DrawCanvas fill(p.color, false, false);
    // Pixels the object does not paint hold the pen colour rather than stale contents.
    fill.FillRect(0, 0, p.Width() - 1, p.Height() - 1, platform::ResolveColor(r.penColor));
  }
  if (r.backgroundCopy) CopyBackground(patch, plane, f, p.color);
  const DrawTarget colorTarget{p.color, plane.x1 * f, plane.y1 * f};
  // The origin plane.x1 * f makes the bitmap's pixel 0 stand for that target coordinate at the
  // supersampling scale. An invisible object yields Nothing.
  if (!DrawObject(r, {hobj, false, f, mapping, false}, colorTarget, s, hooks)) return PlanesResult::Nothing;
  // Coverage starts at 0 everywhere, so pixels the object does not paint are left as they are when
  // blending.
  for (int y = 0; y < p.Height(); ++y) std::memset(p.alpha.ScanLine(y), 0, std::size_t(p.Width()));
  {
    const RecordChange change(r);
    const std::uint8_t t = std::uint8_t(r.transparency);
    // For the coverage pass, the pen and brush become a grey equal to the transparency, so the
    // alpha plane holds the object's opacity wherever it paints. The record's colours come back
    // when the block ends.
    r.penColor = r.brushColor = platform::MakeColor(t, t, t);
    DrawObject(r, {hobj, true, f, mapping, false}, {p.alpha, plane.x1 * f, plane.y1 * f}, s, nullptr);
  }

  // The drawn rectangle grown by the pen, in plane coordinates.
  Region region = Clip({r.drawnLeft - r.drawnPenWidth - plane.x1 * f, r.drawnTop - r.drawnPenWidth - plane.y1 * f,
                        r.drawnRight + r.drawnPenWidth - plane.x1 * f, r.drawnBottom + r.drawnPenWidth - plane.y1 * f},
                       p.Width(), p.Height());
  if (f > 1) region = {region.x1 + 2, region.y1 + 2, region.x2 - 2, region.y2 - 2};
  // A region with no pixels left has nothing to blur or blend: skipping it
  // keeps every later step inside the planes.
  if (region.Empty()) return PlanesResult::Nothing;
  if (r.softShadow.Enabled && !s.fastDrag) {
    // AddSoftShadow returns the margin by which the shadow reaches past the drawn region.
    const int e = AddSoftShadow(p, r.softShadow.OffsetX * f, r.softShadow.OffsetY * f, region.x1, region.y1,
                                region.x2, region.y2, r.softShadow.ShadowColor, r.softShadow.Intensity,
                                r.softShadow.Radius * f);
    // Each edge moves by the margin and stops at the planes' edge, so a
    // region that already touches an edge never reaches past it.
    region = Clip({region.x1 - e, region.y1 - e, region.x2 + e, region.y2 + e}, p.Width(), p.Height());
  }
  // Without supersampling, the planes are blended directly and their coordinates equal the plane's
  // own.
  if (f == 1) {
    cache.composite = region;
    cache.sourceX = cache.sourceY = 0;
    return PlanesResult::Drawn;
  }
  // Halved toward zero: a region 9 wide at factor 2 gives 4 columns. A region that halves to
  // nothing draws nothing.
  const int w = region.Width() / f, h = region.Height() / f;
  if (w < 1 || h < 1) return PlanesResult::Nothing;
  if ((cache.reduced.Width() != w || cache.reduced.Height() != h) && !cache.reduced.Create(w, h)) {
    error = "not enough memory for the object's work bitmap";
    return PlanesResult::Failed;
  }
  ReduceRegion(p.color, region, cache.reduced.color, 3);
  ReduceRegion(p.alpha, region, cache.reduced.alpha, 1);
  // The composite is in target-size plane coordinates: a region starting at x 5 starts at 2.
  // Because sourceX equals that start, the reduced planes' column 0 falls there.
  cache.composite = {region.x1 / f, region.y1 / f, region.x1 / f + w - 1, region.y1 / f + h - 1};
  cache.sourceX = cache.composite.x1;
  cache.sourceY = cache.composite.y1;
  return PlanesResult::Drawn;
}

// Lays the cached drawing over the patch, each pixel blended by its
// coverage.
void BlendCache(const RenderCache& cache, int factor, const Region& plane, TargetPatch& patch) {
  // The row pointer starts at the plane's origin inside the patch, so it can be indexed by plane
  // coordinates x.
  const WorkPlanes& src = factor > 1 ? cache.reduced : cache.planes;
  const Region& region = cache.composite;
  PlatformBitmap& dst = patch.Bitmap();
  for (int y = region.y1; y <= region.y2; ++y) {
    const std::uint8_t* c = src.color.ScanLine(y - cache.sourceY);
    const std::uint8_t* a = src.alpha.ScanLine(y - cache.sourceY);
    std::uint8_t* t = dst.ScanLine(plane.y1 - patch.Y() + y) + 3 * (plane.x1 - patch.X());
    for (int x = region.x1; x <= region.x2; ++x) {
      const int sx = x - cache.sourceX;
      const int alpha = a[sx];
      if (alpha == 0) continue;  // t + 0: the target stays as it is
      // Each channel is blended with the pixel's coverage as the opacity.
      for (int ch = 0; ch < 3; ++ch) t[3 * x + ch] = BlendChannel(t[3 * x + ch], c[3 * sx + ch], alpha);
    }
  }
}

}  // namespace

ObjectRenderer::ObjectRenderer() : cache_(std::make_unique<Cached>()) {}
ObjectRenderer::~ObjectRenderer() = default;
ObjectRenderer::ObjectRenderer(ObjectRenderer&&) noexcept = default;
ObjectRenderer& ObjectRenderer::operator=(ObjectRenderer&&) noexcept = default;

bool ObjectRenderer::RenderObjects(ImageBuffer& target, ObjectStore& store, bool forMerge, int hobj, bool antialias,
                                   const RenderSettings& settings, const ViewMapping* mapping, const DrawHooks* hooks) {
  // The error is cleared on every call. An empty target draws nothing and succeeds.
  lastError_.clear();
  if (target.IsEmpty()) return true;
  const int factor = antialias ? 2 : 1;
  // Supersampling needs the setting, at least one object and no renderer. Its factor is 2 only
  // when antialiasing is requested.
  const bool supersampled = settings.objSupersample && store.ObjectsCount() > 0 && !settings.rendererPresent;
  std::vector<int> handles;
  if (hobj == -1)
    handles = store.DrawingList();
  else
    handles.push_back(hobj);
  // Without antialiasing the glyphs are drawn hard-edged too, not only the
  // shapes: the object keeps its own quality for the next smooth drawing.
  RenderSettings hard = settings;
  if (!antialias) hard.objAntialias = false;
  // For merging, the view mapping is dropped, so objects are placed in picture coordinates.
  Job job{forMerge, supersampled ? factor : 1, supersampled, hard, forMerge ? nullptr : mapping, hooks};
  for (const int handle : handles) {
    ObjectRecord* record = store.Find(handle);
    if (record == nullptr) continue;
    // The record's text quality, forced hard-edged below, is restored after each object.
    const RecordChange change(*record);
    if (!antialias) record->textQuality = kNonAntialiasedQuality;
    job.hobj = handle;
    // The first failure ends the call; objects drawn before it are already written into the
    // target.
    if (!RenderOne(target, *record, job)) return false;
  }
  return true;
}

bool ObjectRenderer::RenderOne(ImageBuffer& target, ObjectRecord& r, const Job& job) {
  const RenderSettings& s = job.settings;
  if ((r.flags & kFlagVisible) == 0) return true;
  // Visible text that is not empty cannot be drawn without the font system, so the call fails.
  if (r.kind == okText && r.text && !r.text->empty() && !platform::FontSystemRunning()) {
    lastError_ = "text cannot be drawn: the font system is not running";
    return false;
  }
  // The box is mapped at scale 1 in target units; PlaneOf and the cache key both use it.
  const Mapped box = MapBox(r, 1, job.mapping);
  const std::optional<Region> plane =
      PlaneOf(r, box, s, job.factor, job.forMerge, job.mapping, target.Width(), target.Height());
  if (!plane) return true;

  TargetPatch patch;
  if (!patch.Open(target, plane->x1, plane->y1, plane->Width(), plane->Height(), lastError_)) return false;
  // The work planes are needed for a shadow, a background copy, or translucent text or memo.
  // Without them and without supersampling, or while dragging, the object is drawn straight into
  // the patch.
  const bool alphaWork =
      r.softShadow.Enabled || r.backgroundCopy || (r.transparency < 255 && (r.kind == okText || r.kind == okMemo));
  if (!job.supersampled && (!alphaWork || s.fastDrag)) {
    DrawObject(r, {job.hobj, false, 1, job.mapping, false}, {patch.Bitmap(), patch.X(), patch.Y()}, s, job.hooks);
  } else {
    // Background-copy objects get an empty key and are never served from the cache, since their
    // planes contain the target's pixels.
    const std::string key = r.backgroundCopy ? std::string() : CacheKey(r, job.hobj, box, *plane, job.factor, s);
    // On a hit, the cached planes are blended again without redrawing.
    if (!key.empty() && key == cache_->key) {
      ++cacheHits_;
    } else {
      switch (DrawPlanes(r, job.hobj, *plane, patch, job.factor, job.mapping, s, job.hooks, *cache_, lastError_)) {
        case PlanesResult::Failed: return false;
        case PlanesResult::Nothing: return true;
        case PlanesResult::Drawn: cache_->key = key; break;
      }
    }
    BlendCache(*cache_, job.factor, *plane, patch);
  }
  // A failed commit is reported through lastError_, and the result is true only when no error was
  // set. A plane that draws nothing returns earlier, with the target untouched.
  if (!patch.Commit()) lastError_ = "cannot write the drawn pixels back into the picture";
  return lastError_.empty();
}

}  // namespace lumastamp::marking

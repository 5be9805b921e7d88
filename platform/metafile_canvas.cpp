#include "platform/metafile_canvas.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/fonts.h"
#include "platform/qt_styles.h"

namespace lumastamp::platform {

namespace {

// Beyond these a value is surely a mistake in the file, and the rasteriser
// would spend seconds on it.
constexpr double kMaxFontPixels = 4000.0;
constexpr double kMaxPenPixels = 2000.0;
constexpr double kCoordinateLimit = 1.0e7;

QColor ToQColor(ColorValue value) {
  const ColorValue c = ResolveColor(value);
  return QColor(RedOf(c), GreenOf(c), BlueOf(c));
}

// Hostile files can put points anywhere; the rasteriser copes with large
// values but not with infinities or NaNs.
double Tame(double v) { return std::isfinite(v) ? std::clamp(v, -kCoordinateLimit, kCoordinateLimit) : 0.0; }

QPointF ToQt(MetaPoint p) { return {Tame(p.x), Tame(p.y)}; }

QRectF ToQt(const MetaRect& r) {
  return QRectF(QPointF(Tame(r.left), Tame(r.top)), QPointF(Tame(r.right), Tame(r.bottom))).normalized();
}

QImage ImageFromBgr(int width, int height, std::span<const std::uint8_t> bgr) {
  if (width <= 0 || height <= 0 || std::uint64_t(width) * std::uint64_t(height) * 3 > bgr.size()) return {};
  QImage image(width, height, QImage::Format_BGR888);
  if (image.isNull()) return {};
  const std::size_t rowBytes = std::size_t(width) * 3;
  for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), bgr.data() + rowBytes * std::size_t(y), rowBytes);
  return image;
}

QFont FontFor(const MetaFont& request) {
  QFont font;
  QStringList families;
  for (const std::string& family : FontFamiliesFor(request.family)) families << QString::fromStdString(family);
  font.setFamilies(families);
  font.setWeight(QFont::Weight(std::clamp(request.weight == 0 ? 400 : request.weight, 100, 900)));
  font.setItalic(request.italic);
  font.setUnderline(request.underline);
  font.setStrikeOut(request.strikeOut);
  font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
  double size = std::fabs(request.height);
  if (!std::isfinite(size) || size < 0.5) size = 12.0;
  size = std::min(size, kMaxFontPixels);
  font.setPixelSize(std::max(1, int(std::lround(size))));
  if (request.height > 0) {
    // A positive height names the whole cell: shrink the em to fit it.
    const double cell = QFontMetricsF(font).height();
    if (cell > 0) font.setPixelSize(std::max(1, int(std::lround(size * size / cell))));
  }
  return font;
}

// Strokes cost the rasteriser their whole length, on the raster or not: a
// hostile file's line of millions of pixels took seconds. Only the parts of
// a line within reach of the raster are stroked, each with the distance
// along the line where it starts so that dashes keep their phase.
struct LinePiece {
  QPolygonF points;
  double startLength = 0.0;
};

// The part of a -> b inside `box` as fractions of the segment (Liang-Barsky);
// false when none of it is.
bool ClipSegment(QPointF a, QPointF b, const QRectF& box, double& t0, double& t1) {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  t0 = 0.0;
  t1 = 1.0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x() - box.left(), box.right() - a.x(), a.y() - box.top(), box.bottom() - a.y()};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0.0) {
      if (q[i] < 0.0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0.0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

// `stepped`: lengths as the thin-line rasteriser counts them for dashes, in
// steps along the major axis.
std::vector<LinePiece> ClipPolyline(const QPolygonF& line, const QRectF& box, bool stepped) {
  std::vector<LinePiece> pieces;
  bool open = false;  // the last piece ends where the next segment starts
  double along = 0.0;
  for (qsizetype i = 0; i + 1 < line.size(); ++i) {
    const QPointF a = line[i], b = line[i + 1];
    const QPointF d = b - a;
    const double length = stepped ? std::max(std::fabs(d.x()), std::fabs(d.y())) : std::hypot(d.x(), d.y());
    double t0 = 0.0, t1 = 0.0;
    if (!ClipSegment(a, b, box, t0, t1)) {
      open = false;
    } else {
      if (!open || t0 > 0.0) pieces.push_back({QPolygonF{a + d * t0}, along + length * t0});
      pieces.back().points << a + d * t1;
      open = t1 >= 1.0;
    }
    along += length;
  }
  return pieces;
}

bool AllInside(const QPolygonF& points, const QRectF& box) {
  return std::all_of(points.begin(), points.end(), [&box](const QPointF& p) { return box.contains(p); });
}

}  // namespace

struct MetafileCanvas::State {
  QPainter painter;
  QRectF raster;

  // The raster grown by what a pen can reach beyond a line's end (half its
  // width for a round cap, up to its width for a miter join) and by its own
  // size: lines of ordinary drawings are never cut, and a cut line's dashes
  // only approximate their phase, as the thin-line rasteriser counts it.
  QRectF Reach() const {
    const double pen = painter.pen().style() == Qt::NoPen ? 0.0 : 2.0 * painter.pen().widthF() + 2.0;
    const double margin = pen + std::max(raster.width(), raster.height());
    return raster.adjusted(-margin, -margin, margin, margin);
  }

  void StrokeClipped(const QPolygonF& line) {
    const QRectF reach = Reach();
    if (AllInside(line, reach)) {
      painter.drawPolyline(line);
      return;
    }
    const QPen pen = painter.pen();
    const double unit = std::max(1.0, pen.widthF());  // dashes are measured in pen widths
    for (const LinePiece& piece : ClipPolyline(line, reach, pen.widthF() <= 1.0)) {
      if (pen.style() != Qt::SolidLine) {
        QPen shifted = pen;
        shifted.setDashOffset(pen.dashOffset() + piece.startLength / unit);
        painter.setPen(shifted);
      }
      painter.drawPolyline(piece.points);
    }
    painter.setPen(pen);
  }
};

MetafileCanvas::MetafileCanvas(PlatformBitmap& bitmap) : state_(std::make_unique<State>()) {
  if (bitmap.IsNull() || (bitmap.Format() != BitmapFormat::Bgr24 && bitmap.Format() != BitmapFormat::Rgb32)) return;
  if (!state_->painter.begin(&bitmap.Native())) return;
  state_->raster = QRectF(0, 0, bitmap.Width(), bitmap.Height());
  state_->painter.setRenderHint(QPainter::Antialiasing, true);
  state_->painter.setRenderHint(QPainter::TextAntialiasing, true);
  state_->painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  state_->painter.setPen(Qt::NoPen);
  state_->painter.setBrush(Qt::NoBrush);
}

MetafileCanvas::~MetafileCanvas() {
  if (state_->painter.isActive()) state_->painter.end();
}

bool MetafileCanvas::IsActive() const { return state_->painter.isActive(); }

void MetafileCanvas::SetPen(const DrawPen& pen) {
  if (!IsActive()) return;
  if (pen.style == PenStyle::Clear) {
    state_->painter.setPen(Qt::NoPen);
    return;
  }
  QPen qpen(ToQColor(pen.color));
  const double width = std::isfinite(pen.width) ? std::clamp(pen.width, 1.0, kMaxPenPixels) : 1.0;
  qpen.setWidthF(width);
  // Styled lines are one pixel wide in the players this mimics; wider ones draw solid.
  qpen.setStyle(width > 1.5 ? Qt::SolidLine : ToQtPenStyle(pen.style));
  qpen.setJoinStyle(pen.miterJoin ? Qt::MiterJoin : Qt::RoundJoin);
  qpen.setCapStyle(Qt::RoundCap);
  state_->painter.setPen(qpen);
}

void MetafileCanvas::SetBrush(const DrawBrush& brush, std::optional<ColorValue> hatchBackground) {
  if (!IsActive()) return;
  QPainter& p = state_->painter;
  p.setBrush(QBrush(ToQColor(brush.color), ToQtBrushStyle(brush.style)));
  const bool hatched = brush.style != BrushStyle::Solid && brush.style != BrushStyle::Clear;
  p.setBackgroundMode(hatched && hatchBackground ? Qt::OpaqueMode : Qt::TransparentMode);
  if (hatchBackground) p.setBackground(QBrush(ToQColor(*hatchBackground)));
}

void MetafileCanvas::SetPatternBrush(int width, int height, std::span<const std::uint8_t> bgr) {
  if (!IsActive()) return;
  const QImage pattern = ImageFromBgr(width, height, bgr);
  if (pattern.isNull()) {
    state_->painter.setBrush(Qt::NoBrush);
    return;
  }
  state_->painter.setBrush(QBrush(pattern));
}

void MetafileCanvas::SetClip(const std::optional<MetaRect>& clip) {
  if (!IsActive()) return;
  if (clip)
    state_->painter.setClipRect(ToQt(*clip));
  else
    state_->painter.setClipping(false);
}

void MetafileCanvas::Polyline(std::span<const MetaPoint> points) {
  if (!IsActive() || points.size() < 2) return;
  QPolygonF polygon;
  polygon.reserve(qsizetype(points.size()));
  for (const MetaPoint& point : points) polygon << ToQt(point);
  state_->StrokeClipped(polygon);
}

void MetafileCanvas::PolyPolygon(const std::vector<std::vector<MetaPoint>>& polygons, bool winding) {
  if (!IsActive()) return;
  QPainterPath path;
  path.setFillRule(winding ? Qt::WindingFill : Qt::OddEvenFill);
  std::vector<QPolygonF> outlines;
  bool reachesFar = false;
  const QRectF reach = state_->Reach();
  for (const std::vector<MetaPoint>& polygon : polygons) {
    if (polygon.size() < 2) continue;
    QPolygonF qpolygon;
    qpolygon.reserve(qsizetype(polygon.size()) + 1);
    for (const MetaPoint& point : polygon) qpolygon << ToQt(point);
    qpolygon << qpolygon.front();
    reachesFar = reachesFar || !AllInside(qpolygon, reach);
    path.addPolygon(qpolygon);
    outlines.push_back(std::move(qpolygon));
  }
  if (path.isEmpty()) return;
  QPainter& p = state_->painter;
  if (!reachesFar || p.pen().style() == Qt::NoPen) {
    p.drawPath(path);
    return;
  }
  // Filling clips cheaply; only the outline needs cutting to the raster.
  const QPen pen = p.pen();
  p.setPen(Qt::NoPen);
  p.drawPath(path);
  p.setPen(pen);
  for (const QPolygonF& outline : outlines) state_->StrokeClipped(outline);
}

void MetafileCanvas::FillRect(const MetaRect& rect, ColorValue color) {
  if (!IsActive()) return;
  state_->painter.fillRect(ToQt(rect), ToQColor(color));
}

double MetafileCanvas::Text(MetaPoint anchor, const std::string& utf8, const MetaFont& font, ColorValue color,
                            TextAnchorX ax, TextAnchorY ay, std::optional<ColorValue> opaqueBackground) {
  if (!IsActive() || utf8.empty() || !FontSystemRunning()) return 0.0;
  QPainter& p = state_->painter;
  const QFont qfont = FontFor(font);
  const QFontMetricsF metrics(qfont);
  const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
  const double advance = metrics.horizontalAdvance(text);
  double x = 0.0;
  if (ax == TextAnchorX::Center) x = -advance / 2.0;
  if (ax == TextAnchorX::Right) x = -advance;
  double baseline = 0.0;
  if (ay == TextAnchorY::Top) baseline = metrics.ascent();
  if (ay == TextAnchorY::Bottom) baseline = -metrics.descent();

  p.save();
  p.translate(ToQt(anchor));
  if (std::isfinite(font.angleDegrees) && font.angleDegrees != 0.0) p.rotate(-font.angleDegrees);
  if (opaqueBackground)
    p.fillRect(QRectF(x, baseline - metrics.ascent(), advance, metrics.height()), ToQColor(*opaqueBackground));
  p.setFont(qfont);
  p.setPen(ToQColor(color));
  p.drawText(QPointF(x, baseline), text);
  p.restore();
  return advance;
}

void MetafileCanvas::FillRaster(const MetaRect& rect, FillOp op, ColorValue color) {
  if (!IsActive()) return;
  QPainter& p = state_->painter;
  p.save();
  // Bit operations on a pixel's edge coverage make no sense: whole pixels only.
  p.setRenderHint(QPainter::Antialiasing, false);
  switch (op) {
    case FillOp::Copy: break;
    case FillOp::Xor: p.setCompositionMode(QPainter::RasterOp_SourceXorDestination); break;
    case FillOp::Invert: p.setCompositionMode(QPainter::RasterOp_NotDestination); break;
  }
  p.fillRect(ToQt(rect).toAlignedRect(), ToQColor(color));
  p.restore();
}

namespace {

QPainter::CompositionMode CompositionOf(RasterOp op) {
  switch (op) {
    case RasterOp::And: return QPainter::RasterOp_SourceAndDestination;
    case RasterOp::Or: return QPainter::RasterOp_SourceOrDestination;
    case RasterOp::Xor: return QPainter::RasterOp_SourceXorDestination;
    case RasterOp::NotCopy: return QPainter::RasterOp_NotSource;
    case RasterOp::NotOr: return QPainter::RasterOp_NotSourceAndNotDestination;
    case RasterOp::NotSourceOr: return QPainter::RasterOp_NotSourceOrDestination;
    case RasterOp::Copy:
    case RasterOp::BrushWhereWhite:
    case RasterOp::BrushWhereBlack: break;
  }
  return QPainter::CompositionMode_SourceOver;
}

// The block as a stencil: the brush colour where the block is white (or
// black), see-through elsewhere.
QImage Stencil(const QImage& block, bool whereWhite, ColorValue brush) {
  QImage stencil(block.size(), QImage::Format_ARGB32);
  if (stencil.isNull()) return stencil;
  const QRgb paint = ToQColor(brush).rgba();
  for (int y = 0; y < block.height(); ++y) {
    const std::uint8_t* in = block.constScanLine(y);
    QRgb* out = reinterpret_cast<QRgb*>(stencil.scanLine(y));
    for (int x = 0; x < block.width(); ++x, in += 3) {
      const bool white = GreyOf(in[2], in[1], in[0]) >= 128;
      out[x] = white == whereWhite ? paint : qRgba(0, 0, 0, 0);
    }
  }
  return stencil;
}

}  // namespace

void MetafileCanvas::Image(const MetaRect& destination, int width, int height, std::span<const std::uint8_t> bgr,
                           RasterOp op, ColorValue brushColor) {
  if (!IsActive()) return;
  QImage image = ImageFromBgr(width, height, bgr);
  if (image.isNull()) return;
  const double w = Tame(destination.right) - Tame(destination.left);
  const double h = Tame(destination.bottom) - Tame(destination.top);
  if (w == 0.0 || h == 0.0) return;
  const bool stencil = op == RasterOp::BrushWhereWhite || op == RasterOp::BrushWhereBlack;
  if (stencil) image = Stencil(image, op == RasterOp::BrushWhereWhite, brushColor);
  if (image.isNull()) return;
  QPainter& p = state_->painter;
  p.save();
  // Mirroring by a negative extent comes for free from the transform.
  p.translate(Tame(destination.left), Tame(destination.top));
  p.scale(w / width, h / height);
  if (!stencil && op != RasterOp::Copy) {
    // Bit operations need whole source pixels, not blended edges.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setCompositionMode(CompositionOf(op));
  }
  p.drawImage(QPointF(0, 0), image);
  p.restore();
}

}  // namespace lumastamp::platform

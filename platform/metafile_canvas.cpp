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

}  // namespace

struct MetafileCanvas::State {
  QPainter painter;
};

MetafileCanvas::MetafileCanvas(PlatformBitmap& bitmap) : state_(std::make_unique<State>()) {
  if (bitmap.IsNull() || (bitmap.Format() != BitmapFormat::Bgr24 && bitmap.Format() != BitmapFormat::Rgb32)) return;
  if (!state_->painter.begin(&bitmap.Native())) return;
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
  state_->painter.drawPolyline(polygon);
}

void MetafileCanvas::PolyPolygon(const std::vector<std::vector<MetaPoint>>& polygons, bool winding) {
  if (!IsActive()) return;
  QPainterPath path;
  path.setFillRule(winding ? Qt::WindingFill : Qt::OddEvenFill);
  for (const std::vector<MetaPoint>& polygon : polygons) {
    if (polygon.size() < 2) continue;
    QPolygonF qpolygon;
    qpolygon.reserve(qsizetype(polygon.size()) + 1);
    for (const MetaPoint& point : polygon) qpolygon << ToQt(point);
    qpolygon << qpolygon.front();
    path.addPolygon(qpolygon);
  }
  if (!path.isEmpty()) state_->painter.drawPath(path);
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

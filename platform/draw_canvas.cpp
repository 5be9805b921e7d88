/*
 * Puts a QPainter behind the Qt-free DrawCanvas interface. The constructor opens the painter on
 * the bitmap's native image, and every drawing call returns without effect while the painter is
 * not active. The shape calls turn integer rectangles that follow GDI conventions into Qt geometry
 * offset by half a pixel. The font lives in State, so SetFont and measuring work without an active
 * painter. That is what lets the free MeasureText work on a 1×1 scratch bitmap.
 */
#include "platform/draw_canvas.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "platform/fonts.h"
#include "platform/qt_styles.h"

namespace lumastamp::platform {

namespace {

// Beyond this a font is surely a mistake in the caller's arithmetic, and the
// rasteriser would spend seconds on it.
constexpr int kMaxFontPixels = 8000;
constexpr int kDefaultFontPixels = 16;

// System colours go through ResolveColor first, so a button-face value paints as its fixed default
// rather than as its raw bits; alpha outside 0..255 is clamped.
QColor ToQColor(ColorValue value, int alpha) {
  const ColorValue c = ResolveColor(value);
  return QColor(RedOf(c), GreenOf(c), BlueOf(c), std::clamp(alpha, 0, 255));
}

bool Paintable(const PlatformBitmap& bitmap) {
  if (bitmap.IsNull()) return false;
  const BitmapFormat f = bitmap.Format();
  return f == BitmapFormat::Bgr24 || f == BitmapFormat::Rgb32 || f == BitmapFormat::Gray8;
}

QFont BaseFont(const FontRequest& request) {
  QFont font;
  QStringList families;
  for (const std::string& family : FontFamiliesFor(request.family)) families << QString::fromStdString(family);
  font.setFamilies(families);
  // A weight of 0 means normal (400); other weights are clamped to the 100..900 span.
  font.setWeight(QFont::Weight(std::clamp(request.weight == 0 ? 400 : request.weight, 100, 900)));
  font.setItalic(request.italic);
  font.setUnderline(request.underline);
  font.setStrikeOut(request.strikeOut);
  const bool smooth = request.quality != FontQuality::NonAntialiased && request.quality != FontQuality::Draft;
  // Grey coverage only: sub-pixel colour fringes would end up in the mask plane.
  font.setStyleStrategy(QFont::StyleStrategy(
      (smooth ? QFont::PreferAntialias : QFont::NoAntialias) | QFont::NoSubpixelAntialias));
  return font;
}

// A positive logical height asks for the whole cell (ascent + descent):
// find the largest pixel size whose cell is not taller than that.
int PixelSizeForCell(QFont font, int cell) {
  font.setPixelSize(std::max(cell, 1));
  const int measured = std::max(QFontMetrics(font).height(), 1);
  // Scales the trial size by the ratio of wanted to measured cell. For example, cell 20 measuring
  // 24 at size 20 gives round(400 / 24) = 17. It then steps down one pixel at a time until the
  // cell fits, at most 64 steps and never below 1.
  int size = std::clamp(int(std::lround(double(cell) * cell / measured)), 1, kMaxFontPixels);
  for (int guard = 0; guard < 64 && size > 1; ++guard) {
    font.setPixelSize(size);
    if (QFontMetrics(font).height() <= cell) break;
    --size;
  }
  return size;
}

}  // namespace

// fontSet stays false until SetFont succeeds; until then MeasureText gives a zero extent and
// TextOut draws nothing.
struct DrawCanvas::State {
  QPainter painter;
  QFont font;
  bool fontSet = false;
  bool renderer = false;
  bool smoothing = false;
};

DrawCanvas::DrawCanvas(PlatformBitmap& bitmap, bool renderer, bool smoothing) : state_(std::make_unique<State>()) {
  state_->renderer = renderer;
  state_->smoothing = smoothing;
  if (!Paintable(bitmap)) return;
  if (!state_->painter.begin(&bitmap.Native())) return;
  state_->painter.setRenderHint(QPainter::Antialiasing, renderer && smoothing);
  state_->painter.setRenderHint(QPainter::TextAntialiasing, true);
  state_->painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

DrawCanvas::~DrawCanvas() {
  if (state_->painter.isActive()) state_->painter.end();
}

bool DrawCanvas::IsActive() const { return state_->painter.isActive(); }

void DrawCanvas::SetOrigin(int x, int y) {
  if (!IsActive()) return;
  state_->painter.resetTransform();
  state_->painter.translate(-x, -y);
}

void DrawCanvas::SetPen(const DrawPen& pen) {
  if (!IsActive()) return;
  // Without the renderer there is no alpha: the plain canvas ignores it.
  const int alpha = pen.style == PenStyle::Clear ? 0 : (state_->renderer ? pen.alpha : 255);
  QPen qpen(ToQColor(pen.color, alpha));
  qpen.setStyle(ToQtPenStyle(pen.style));
  qpen.setWidthF(std::max(pen.width, 1.0));
  qpen.setJoinStyle(pen.miterJoin ? Qt::MiterJoin : Qt::RoundJoin);
  state_->painter.setPen(qpen);
}

void DrawCanvas::SetBrush(const DrawBrush& brush) {
  if (!IsActive()) return;
  const int alpha = brush.style == BrushStyle::Clear ? 0 : (state_->renderer ? brush.alpha : 255);
  state_->painter.setBrush(QBrush(ToQColor(brush.color, alpha), ToQtBrushStyle(brush.style)));
}

void DrawCanvas::Rectangle(int left, int top, int right, int bottom) {
  if (!IsActive() || right - left < 1 || bottom - top < 1) return;
  QPainter& p = state_->painter;
  const QBrush brush = p.brush();
  // Fills the interior first, then strokes the outline with no brush and restores the stored
  // brush. With a 1-pixel pen, left 0 and right 4 give a stroke starting at 0.5 with width 3,
  // which covers columns 0 to 3.
  if (brush.style() != Qt::NoBrush) p.fillRect(QRect(left, top, right - left, bottom - top), brush);
  if (p.pen().style() == Qt::NoPen) return;
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(left + 0.5, top + 0.5, right - left - 1, bottom - top - 1));
  p.setBrush(brush);
}

void DrawCanvas::Ellipse(int left, int top, int right, int bottom) {
  if (!IsActive() || right - left < 1 || bottom - top < 1) return;
  state_->painter.drawEllipse(QRectF(left + 0.5, top + 0.5, right - left - 1, bottom - top - 1));
}

void DrawCanvas::Line(int x1, int y1, int x2, int y2) {
  if (!IsActive()) return;
  state_->painter.drawLine(QPointF(x1 + 0.5, y1 + 0.5), QPointF(x2 + 0.5, y2 + 0.5));
}

void DrawCanvas::FillRect(int left, int top, int right, int bottom, ColorValue color) {
  if (!IsActive() || right < left || bottom < top) return;
  QPainter& p = state_->painter;
  p.save();
  // Source mode replaces the pixels, alpha included, instead of blending them; save and restore
  // bring SourceOver back. The edges are inclusive, so left 0 and right 3 fill 4 columns.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(QRect(left, top, right - left + 1, bottom - top + 1), ToQColor(color, 255));
  p.restore();
}

bool DrawCanvas::SetFont(const FontRequest& request) {
  if (!FontSystemRunning()) return false;
  QFont font = BaseFont(request);
  // A negative height is an em size in pixels, a positive one a whole cell found by
  // PixelSizeForCell, and 0 gives kDefaultFontPixels; each is capped at kMaxFontPixels.
  if (request.height < 0)
    font.setPixelSize(std::clamp(-request.height, 1, kMaxFontPixels));
  else if (request.height > 0)
    font.setPixelSize(PixelSizeForCell(font, std::min(request.height, kMaxFontPixels)));
  else
    font.setPixelSize(kDefaultFontPixels);
  state_->font = font;
  state_->fontSet = true;
  if (IsActive()) state_->painter.setFont(font);
  return true;
}

TextExtent DrawCanvas::MeasureText(const std::string& utf8) const {
  if (!state_->fontSet) return {};
  const QFontMetrics metrics(state_->font);
  return {metrics.horizontalAdvance(QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))), metrics.height()};
}

void DrawCanvas::TextOut(int x, int y, const std::string& utf8, ColorValue color, int angleTenths,
                         const ClipRect* clip, bool opaqueCell, ColorValue cellColor) {
  if (!IsActive() || !state_->fontSet || utf8.empty()) return;
  QPainter& p = state_->painter;
  p.save();
  // The clip is set before the translation and rotation, so it does not turn with the text.
  if (clip != nullptr) p.setClipRect(QRect(clip->left, clip->top, clip->right - clip->left, clip->bottom - clip->top));
  p.translate(x, y);
  // Qt's y axis points down, so a positive Qt angle turns clockwise. Negating it gives the
  // anticlockwise turn asked for: 900 tenths becomes -90 degrees in Qt.
  if (angleTenths != 0) p.rotate(-angleTenths / 10.0);
  const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
  const QFontMetrics metrics(state_->font);
  if (opaqueCell) p.fillRect(QRect(0, 0, metrics.horizontalAdvance(text), metrics.height()), ToQColor(cellColor, 255));
  p.setFont(state_->font);
  p.setPen(QPen(ToQColor(color, 255)));
  // Text is drawn on its baseline, one ascent below the cell top, so (x, y) is the cell's top-left
  // corner.
  p.drawText(QPointF(0, metrics.ascent()), text);
  p.restore();
}

bool MeasureText(const FontRequest& font, const std::string& utf8, TextExtent& extent) {
  PlatformBitmap scratch;
  if (!scratch.Create(1, 1, BitmapFormat::Gray8)) return false;
  DrawCanvas canvas(scratch, false, false);
  if (!canvas.SetFont(font)) return false;
  extent = canvas.MeasureText(utf8);
  return true;
}

}  // namespace lumastamp::platform

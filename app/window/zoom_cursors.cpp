/*
 * Draws the zoom cursors' magnifying glass into a transparent 32 x 32 pixmap and wraps it in a
 * cursor whose hotspot is the lens centre.
 */
#include "app/window/zoom_cursors.h"

#include <QPainter>
#include <QPen>

namespace lumastamp::window {

namespace {

constexpr int kSize = 32;
constexpr int kLensCentre = 12;
constexpr int kLensRadius = 9;
constexpr int kSignHalf = 5;

}  // namespace

// A white halo under the black strokes keeps the glass visible on dark
// and light pictures alike.
QPixmap ZoomCursorPixmap(bool zoomIn) {
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(kLensCentre, kLensCentre);
  // The handle runs diagonally from (19, 19), just outside the lens rim (radius 9 around (12,
  // 12)), to (28, 28) near the corner.
  const QLineF handle(kLensCentre + 7, kLensCentre + 7, kSize - 4, kSize - 4);
  // Both passes draw the same shapes, the white one 2 pixels wider and the black one over it, so
  // the white shows as a 1-pixel rim on each side of every stroke.
  for (const auto& [colour, extra] : {std::pair{QColor(Qt::white), 2.0}, std::pair{QColor(Qt::black), 0.0}}) {
    painter.setPen(QPen(colour, 2 + extra, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, kLensRadius, kLensRadius);
    painter.setPen(QPen(colour, 4 + extra, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(handle);
    painter.setPen(QPen(colour, 2 + extra, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QLineF(kLensCentre - kSignHalf, kLensCentre, kLensCentre + kSignHalf, kLensCentre));
    if (zoomIn) painter.drawLine(QLineF(kLensCentre, kLensCentre - kSignHalf, kLensCentre, kLensCentre + kSignHalf));
  }
  return pixmap;
}

// The hotspot (12, 12) is the lens centre, so the clicked point is the one under the plus or minus
// sign.
QCursor ZoomInCursor() { return QCursor(ZoomCursorPixmap(true), kLensCentre, kLensCentre); }
QCursor ZoomOutCursor() { return QCursor(ZoomCursorPixmap(false), kLensCentre, kLensCentre); }

}  // namespace lumastamp::window

#include "app/window/picture_widget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "platform/platform_bitmap.h"

namespace lumastamp::window {

namespace {

constexpr int kChessSquare = 6;
constexpr int kScrollBarStep = 15;
constexpr double kWheelFraction = 0.15;
constexpr double kZoomStep = 2.0;
constexpr double kMinZoom = 1.0 / 64.0;
constexpr double kMaxZoom = 64.0;
constexpr int kWheelNotch = 120;

// A 24-bit copy the painter can scale, whatever the picture's own format.
QImage ToQImage(const image::ImageBuffer& picture) {
  if (picture.IsEmpty()) return {};
  image::ImageBuffer copy;
  copy.Assign(picture);
  copy.SetPixelFormat(image::pf24RGB);
  platform::PlatformBitmap* bitmap = copy.PlatformBitmap();
  return bitmap != nullptr ? bitmap->Native().copy() : QImage();
}

}  // namespace

PictureWidget::PictureWidget(marking::VectorView& view, QWidget* parent) : QAbstractScrollArea(parent), view_(view) {
  horizontalScrollBar()->setSingleStep(kScrollBarStep);
  verticalScrollBar()->setSingleStep(kScrollBarStep);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureWidget::SetAutoFit(bool on) {
  autoFit_ = on;
  if (on) Fit();
}

void PictureWidget::SetZoomPercent(double percent) {
  view_.SetZoom(std::clamp(percent / 100.0, kMinZoom, kMaxZoom));
  UpdateScrollBars();
  viewport()->update();
}

void PictureWidget::Fit() {
  image::ImageBuffer& picture = view_.Picture();
  const QSize area = viewport()->size();
  if (picture.Width() > 0 && picture.Height() > 0 && !area.isEmpty()) {
    const double zoom = std::min(double(area.width()) / picture.Width(), double(area.height()) / picture.Height());
    view_.SetZoom(zoom);
  }
  UpdateScrollBars();
  viewport()->update();
}

void PictureWidget::PictureChanged() {
  pictureDirty_ = true;
  if (autoFit_) Fit();
  else UpdateScrollBars();
  viewport()->update();
}

const QImage& PictureWidget::PictureImage() {
  if (pictureDirty_) {
    picture_ = ToQImage(view_.Picture());
    pictureDirty_ = false;
  }
  return picture_;
}

void PictureWidget::UpdateScrollBars() {
  image::ImageBuffer& picture = view_.Picture();
  const int scaledWidth = int(std::ceil(picture.Width() * view_.Zoom()));
  const int scaledHeight = int(std::ceil(picture.Height() * view_.Zoom()));
  const QSize area = viewport()->size();
  horizontalScrollBar()->setRange(0, std::max(0, scaledWidth - area.width()));
  verticalScrollBar()->setRange(0, std::max(0, scaledHeight - area.height()));
  horizontalScrollBar()->setPageStep(area.width());
  verticalScrollBar()->setPageStep(area.height());
  UpdateMapping();
}

// A picture smaller than the window sits in its middle: a negative scroll.
void PictureWidget::UpdateMapping() {
  image::ImageBuffer& picture = view_.Picture();
  marking::ViewMapping& mapping = view_.Mapping();
  const QSize area = viewport()->size();
  const int scaledWidth = int(std::ceil(picture.Width() * view_.Zoom()));
  const int scaledHeight = int(std::ceil(picture.Height() * view_.Zoom()));
  mapping.clientWidth = area.width();
  mapping.clientHeight = area.height();
  mapping.scrollX = scaledWidth < area.width() ? -(area.width() - scaledWidth) / 2 : horizontalScrollBar()->value();
  mapping.scrollY = scaledHeight < area.height() ? -(area.height() - scaledHeight) / 2 : verticalScrollBar()->value();
}

void PictureWidget::PaintChessboard(QPainter& painter, const QRect& area) const {
  painter.fillRect(area, QColor(255, 255, 255));
  const QColor dark(204, 204, 204);
  for (int y = area.top() - area.top() % kChessSquare; y <= area.bottom(); y += kChessSquare)
    for (int x = area.left() - area.left() % kChessSquare; x <= area.right(); x += kChessSquare)
      if (((x / kChessSquare) + (y / kChessSquare)) % 2 != 0) painter.fillRect(x, y, kChessSquare, kChessSquare, dark);
}

void PictureWidget::paintEvent(QPaintEvent* /*event*/) {
  const QSize area = viewport()->size();
  if (area.isEmpty()) return;
  UpdateMapping();
  if (!backBuffer_.Allocate(area.width(), area.height(), image::pf24RGB)) return;
  platform::PlatformBitmap* bitmap = backBuffer_.PlatformBitmap();
  if (bitmap == nullptr) return;
  {
    QPainter back(&bitmap->Native());
    PaintChessboard(back, QRect(QPoint(0, 0), area));
    if (!view_.IsEmptyView()) {
      const marking::ViewMapping& mapping = view_.Mapping();
      const QRectF target(-mapping.scrollX, -mapping.scrollY, view_.Picture().Width() * view_.Zoom(),
                          view_.Picture().Height() * view_.Zoom());
      back.setRenderHint(QPainter::SmoothPixmapTransform, view_.Zoom() < 1.0);
      back.drawImage(target, PictureImage());
    }
  }
  if (!view_.IsEmptyView()) view_.RenderForView(backBuffer_);
  QPainter painter(viewport());
  painter.drawImage(0, 0, backBuffer_.PlatformBitmap()->Native());
}

void PictureWidget::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  if (autoFit_) Fit();
  else UpdateScrollBars();
}

// The wheel scrolls by a share of what is visible rather than zooming.
void PictureWidget::wheelEvent(QWheelEvent* event) {
  const QPoint delta = event->angleDelta();
  const auto scroll = [](QScrollBar* bar, int notches, int extent) {
    bar->setValue(bar->value() - notches * std::max(1, int(extent * kWheelFraction)));
  };
  if (delta.y() != 0) scroll(verticalScrollBar(), delta.y() / kWheelNotch, viewport()->height());
  if (delta.x() != 0) scroll(horizontalScrollBar(), delta.x() / kWheelNotch, viewport()->width());
  event->accept();
}

void PictureWidget::mousePressEvent(QMouseEvent* event) {
  if (mouseZoom_ && !view_.IsEmptyView()) {
    const bool zoomIn = event->button() == Qt::LeftButton;
    emit zoomIn ? ZoomingIn() : ZoomingOut();
    SetZoomPercent(ZoomPercent() * (zoomIn ? kZoomStep : 1.0 / kZoomStep));
  }
  emit Clicked();
}

void PictureWidget::scrollContentsBy(int /*dx*/, int /*dy*/) {
  UpdateMapping();
  viewport()->update();
}

}  // namespace lumastamp::window

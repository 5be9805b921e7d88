// The picture view: paints the view model (picture, then its objects) over a
// chessboard, fitted to the window or at a chosen zoom, with scroll bars.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>

#include "image/image_buffer.h"
#include "marking/vector_view.h"

namespace lumastamp::window {

class PictureWidget : public QAbstractScrollArea {
  Q_OBJECT

 public:
  PictureWidget(marking::VectorView& view, QWidget* parent);

  bool AutoFit() const { return autoFit_; }
  void SetAutoFit(bool on);
  // Zooming with the mouse is the zoom mode's; scrolling is always allowed.
  void SetMouseZoom(bool on) { mouseZoom_ = on; }
  double ZoomPercent() const { return view_.Zoom() * 100.0; }
  void SetZoomPercent(double percent);
  void Fit();
  // The picture changed under the view: its cached copy is rebuilt.
  void PictureChanged();

 signals:
  void Clicked();
  void ZoomingIn();
  void ZoomingOut();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void UpdateScrollBars();
  void UpdateMapping();
  void PaintChessboard(QPainter& painter, const QRect& area) const;
  const QImage& PictureImage();

  marking::VectorView& view_;
  bool autoFit_ = true;
  bool mouseZoom_ = false;
  bool pictureDirty_ = true;
  QImage picture_;
  image::ImageBuffer backBuffer_;
};

}  // namespace lumastamp::window

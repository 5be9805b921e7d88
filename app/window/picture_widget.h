// The picture view: paints the view model (picture, then its objects and
// their grips) over a chessboard, fitted to the window or at a chosen zoom,
// with scroll bars. Mouse and keys go to the model's object editor; the
// widget only shows the cursor it names and the in-place text control.
#pragma once

#include <QAbstractScrollArea>
#include <QCursor>
#include <QImage>
#include <QTimer>

#include "image/image_buffer.h"
#include "marking/vector_view.h"

class QLineEdit;

namespace lumastamp::window {

class PictureWidget : public QAbstractScrollArea {
  Q_OBJECT

 public:
  PictureWidget(marking::VectorView& view, QWidget* parent);
  ~PictureWidget() override;

  bool AutoFit() const { return autoFit_; }
  void SetAutoFit(bool on);
  // Zooming with the mouse is the zoom mode's; scrolling is always allowed.
  void SetMouseZoom(bool on) { mouseZoom_ = on; }
  double ZoomPercent() const { return view_.Zoom() * 100.0; }
  void SetZoomPercent(double percent);
  void Fit();
  // The picture changed under the view: its cached copy is rebuilt.
  void PictureChanged();
  // The cursor of the current view mode, shown wherever no grip is.
  void SetModeCursor(const QCursor& cursor);
  const QCursor& ModeCursor() const { return modeCursor_; }
  // The edit control of in-place text editing (hidden when not editing).
  QLineEdit* TextEditor() const { return textEditor_; }

 signals:
  void Clicked();
  void ZoomingIn();
  void ZoomingOut();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void UpdateScrollBars();
  void UpdateMapping();
  void PaintChessboard(QPainter& painter, const QRect& area) const;
  const QImage& PictureImage();
  const QImage& BaseLayer(const QSize& area);
  void UpdateCursor(const QPointF& position, Qt::KeyboardModifiers modifiers);
  void ZoomAt(const QPointF& at, bool zoomIn);
  void ShowTextEditor();
  void HideTextEditor();
  void PlaceTextEditor();

  marking::VectorView& view_;
  bool autoFit_ = true;
  bool mouseZoom_ = false;
  bool pictureDirty_ = true;
  QImage picture_;
  int pictureFactor_ = 1;  // picture_ holds one pixel per factor x factor block
  // Chessboard and scaled picture for one zoom, scroll and size: a drag
  // repaints only the objects over it.
  QImage baseLayer_;
  bool baseDirty_ = true;
  double baseZoom_ = 0;
  int baseScrollX_ = 0, baseScrollY_ = 0;
  image::ImageBuffer backBuffer_;
  QCursor modeCursor_;
  QTimer settleTimer_;
  QLineEdit* textEditor_ = nullptr;
  double wheelRemainderX_ = 0, wheelRemainderY_ = 0;  // scroll pixels not yet applied
  // A press of the zoom mode: a click zooms there, a drag scrolls.
  QPointF zoomPress_;
  Qt::MouseButton zoomPressButton_ = Qt::NoButton;
  QPoint zoomScrollStart_;
  bool zoomDragging_ = false;
};

}  // namespace lumastamp::window

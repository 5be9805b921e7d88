/*
 * Shows the view model's picture in a scroll area and passes mouse and key input to the model's
 * object editor. Painting has three stages. PictureImage caches the picture reduced by a power of
 * two for the current zoom. BaseLayer caches the chessboard and the scaled picture for one zoom,
 * scroll and size. paintEvent copies that layer into a 24-bit back buffer, lets the model draw its
 * objects there, and puts the result on screen. UpdateScrollBars and UpdateMapping keep the
 * model's ViewMapping in step with the scroll bars. In mouse-zoom mode the widget handles presses
 * itself, while otherwise the editor does, and the editor shows and hides a frameless line edit
 * through callbacks.
 */
#include "app/window/picture_widget.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/window/picture_reduction.h"
#include "platform/colors.h"
#include "platform/fonts.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::window {

namespace {

// Side of one chessboard square in view pixels, so the repeated tile is 12 x 12.
constexpr int kChessSquare = 6;
constexpr int kScrollBarStep = 15;
// Share of the visible extent that one wheel notch scrolls: a 600-pixel-high view moves 90 pixels
// per notch.
constexpr double kWheelFraction = 0.15;
// Each zoom click doubles or halves the zoom.
constexpr double kZoomStep = 2.0;
// SetZoomPercent clamps the zoom to this range, 1.5625% to 6400%, so 10000% becomes 6400%.
constexpr double kMinZoom = 1.0 / 64.0;
constexpr double kMaxZoom = 64.0;
// The angleDelta of one standard wheel notch, in eighths of a degree.
constexpr int kWheelNotch = 120;
// A drag that rests this long is drawn again in full quality.
constexpr int kSettleMs = 50;
// Upper bound on the edit control's pixel size, whatever height the object's font asks for.
constexpr int kMaxEditorFontPixels = 2000;

// floor rather than truncation, so a position at -0.5 maps to pixel -1 and not to 0, which keeps
// points just left of or above the picture outside it.
marking::PointerInput ToInput(const QPointF& position, Qt::KeyboardModifiers modifiers) {
  marking::PointerInput input;
  input.x = int(std::floor(position.x()));
  input.y = int(std::floor(position.y()));
  input.shift = modifiers.testFlag(Qt::ShiftModifier);
  input.ctrl = modifiers.testFlag(Qt::ControlModifier);
  input.alt = modifiers.testFlag(Qt::AltModifier);
  return input;
}

// Every button other than left and right, extra buttons included, reaches the editor as Middle.
marking::MouseButton ToButton(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return marking::MouseButton::Left;
    case Qt::RightButton: return marking::MouseButton::Right;
    default: return marking::MouseButton::Middle;
  }
}

// Only these keys mean anything to the editor; all others arrive as Other.
marking::EditorKey ToEditorKey(int key) {
  switch (key) {
    case Qt::Key_Escape: return marking::EditorKey::Escape;
    case Qt::Key_Return:
    case Qt::Key_Enter: return marking::EditorKey::Enter;
    case Qt::Key_F2: return marking::EditorKey::F2;
    default: return marking::EditorKey::Other;
  }
}

// System colours (the view's background is the button face) are resolved
// first: their low bytes are an index, not red, green and blue.
QColor ToQColor(platform::ColorValue color) {
  // Once resolved, the low byte is red, the next green and the third blue: 0x00FF8000 gives red 0,
  // green 128, blue 255.
  const platform::ColorValue c = platform::ResolveColor(color);
  return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// The object's logical font as the edit control's font: a negative height
// is the letters' size, a positive one the whole cell.
QFont EditorFont(const platform::FontRequest& request) {
  QFont font;
  QStringList families;
  // The platform's list of families for the requested one is handed over whole, so Qt falls back
  // along it in order.
  for (const std::string& family : platform::FontFamiliesFor(request.family)) families << QString::fromStdString(family);
  font.setFamilies(families);
  // A weight of 0 means normal (400); anything else is kept inside Qt's 100 to 900 range.
  font.setWeight(QFont::Weight(std::clamp(request.weight == 0 ? 400 : request.weight, 100, 900)));
  font.setItalic(request.italic);
  font.setUnderline(request.underline);
  font.setStrikeOut(request.strikeOut);
  // The size is taken from the absolute height and limited to 1 through kMaxEditorFontPixels
  // pixels.
  const int height = std::clamp(std::abs(request.height), 1, kMaxEditorFontPixels);
  font.setPixelSize(height);
  // A cell height is turned into a letter size by measuring the cell at that size and scaling
  // down: height 20 with a measured cell of 25 gives 20 * 20 / 25 = 16 pixels, whose cell is about
  // 20.
  if (request.height > 0) {
    const int cell = std::max(QFontMetrics(font).height(), 1);
    font.setPixelSize(std::max(1, height * height / cell));
  }
  return font;
}

Qt::CursorShape ShapeFor(marking::CursorKind kind) {
  switch (kind) {
    case marking::CursorKind::Move: return Qt::SizeAllCursor;
    case marking::CursorKind::SizeNWSE: return Qt::SizeFDiagCursor;
    case marking::CursorKind::SizeNESW: return Qt::SizeBDiagCursor;
    case marking::CursorKind::SizeWE: return Qt::SizeHorCursor;
    case marking::CursorKind::SizeNS: return Qt::SizeVerCursor;
    case marking::CursorKind::LineEnd: return Qt::CrossCursor;
    case marking::CursorKind::Default: break;
  }
  return Qt::ArrowCursor;
}

}  // namespace

PictureWidget::PictureWidget(marking::VectorView& view, QWidget* parent) : QAbstractScrollArea(parent), view_(view) {
  horizontalScrollBar()->setSingleStep(kScrollBarStep);
  verticalScrollBar()->setSingleStep(kScrollBarStep);
  // paintEvent covers the whole viewport every time, so Qt need not clear it first.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // Moves without a button pressed must also arrive, so the cursor can change over grips.
  viewport()->setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);

  settleTimer_.setSingleShot(true);
  settleTimer_.setInterval(kSettleMs);
  // mouseMoveEvent restarts this timer on every drag step and a release stops it, so SettleDrag
  // runs only after a drag has rested for kSettleMs.
  connect(&settleTimer_, &QTimer::timeout, this, [this] { view_.Editor().SettleDrag(); });

  // A child of the viewport, so its geometry is in the same view pixels as the editor's layout.
  textEditor_ = new QLineEdit(viewport());
  textEditor_->setObjectName("InPlaceTextEditor");
  textEditor_->setFrame(false);
  textEditor_->hide();
  // Lets eventFilter see the control's key presses and focus loss before the control does.
  textEditor_->installEventFilter(this);
  // textEdited fires for typing only, not for setText; the new text may change the object's size,
  // so the control is placed again.
  connect(textEditor_, &QLineEdit::textEdited, this, [this](const QString& text) {
    view_.Editor().SetEditText(text.toStdString());
    PlaceTextEditor();
  });
  marking::ObjectEditor& editor = view_.Editor();
  // These callbacks capture this: the editor calls back into the widget when editing starts and
  // ends.
  editor.OnActivateTextEdit = [this] { ShowTextEditor(); };
  editor.OnDeactivateTextEdit = [this] { HideTextEditor(); };
}

// The view model may already be gone (it belongs to the window, whose
// members die before its child widgets): nothing here touches it.
PictureWidget::~PictureWidget() = default;

// Turning auto fit on fits at once; turning it off keeps the current zoom.
void PictureWidget::SetAutoFit(bool on) {
  autoFit_ = on;
  if (on) Fit();
}

void PictureWidget::SetZoomPercent(double percent) {
  view_.SetZoom(std::clamp(percent / 100.0, kMinZoom, kMaxZoom));
  UpdateScrollBars();
  viewport()->update();
}

// The smaller ratio wins so the whole picture shows. For a 800 x 600 viewport and a 1600 x 900
// picture, min(0.5, 0.667) gives 0.5. An empty picture or viewport leaves the zoom unchanged, but
// the scroll bars are still refreshed.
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
  // Both caches are marked stale: the reduced picture and the layer painted from it.
  pictureDirty_ = true;
  baseDirty_ = true;
  if (autoFit_) Fit();
  else UpdateScrollBars();
  viewport()->update();
}

void PictureWidget::SetModeCursor(const QCursor& cursor) {
  modeCursor_ = cursor;
  viewport()->setCursor(cursor);
}

// The reduction is rebuilt only when the picture changed or the zoom moved to another power-of-two
// factor, not on every zoom change.
const QImage& PictureWidget::PictureImage() {
  const int factor = ReductionFor(view_.Zoom());
  if (pictureDirty_ || factor != pictureFactor_) {
    picture_ = ReducedImage(view_.Picture(), factor);
    pictureFactor_ = factor;
    pictureDirty_ = false;
  }
  return picture_;
}

void PictureWidget::UpdateScrollBars() {
  image::ImageBuffer& picture = view_.Picture();
  const int scaledWidth = int(std::ceil(picture.Width() * view_.Zoom()));
  const int scaledHeight = int(std::ceil(picture.Height() * view_.Zoom()));
  const QSize area = viewport()->size();
  // Range is the scaled size minus the visible size, zero when it fits: 1000 pixels at zoom 1.5 is
  // 1500, which in a 600-wide view scrolls 0 to 900.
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
  // Centring example: 800 visible and 500 scaled gives scrollX -150, so the picture starts 150
  // view pixels in. The scroll bar value is ignored then.
  mapping.scrollX = scaledWidth < area.width() ? -(area.width() - scaledWidth) / 2 : horizontalScrollBar()->value();
  mapping.scrollY = scaledHeight < area.height() ? -(area.height() - scaledHeight) / 2 : verticalScrollBar()->value();
}

// One tile of two squares each way, repeated by the brush: a single fill
// instead of thousands of small ones.
void PictureWidget::PaintChessboard(QPainter& painter, const QRect& area) const {
  // Built once on first use and shared by all widgets.
  static const QImage tile = [] {
    QImage image(2 * kChessSquare, 2 * kChessSquare, QImage::Format_RGB32);
    image.fill(QColor(255, 255, 255));
    const QColor dark(204, 204, 204);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if ((x / kChessSquare + y / kChessSquare) % 2 != 0) image.setPixelColor(x, y, dark);
    return image;
  }();
  painter.fillRect(area, QBrush(tile));
}

const QImage& PictureWidget::BaseLayer(const QSize& area) {
  const marking::ViewMapping& mapping = view_.Mapping();
  // The layer is reused when the same size, zoom and scroll would produce it again, so object
  // drags repaint nothing of the picture.
  if (!baseDirty_ && baseLayer_.size() == area && baseZoom_ == view_.Zoom() && baseScrollX_ == mapping.scrollX &&
      baseScrollY_ == mapping.scrollY)
    return baseLayer_;
  // Reallocated only on a size change; otherwise it is painted over, and the chessboard fill
  // covers all of it.
  if (baseLayer_.size() != area) baseLayer_ = QImage(area, QImage::Format_RGB32);
  QPainter painter(&baseLayer_);
  PaintChessboard(painter, QRect(QPoint(0, 0), area));
  if (!view_.IsEmptyView()) {
    // The picture's full scaled rectangle is shifted by the negative scroll; the painter clips
    // what falls outside the layer.
    const QRectF target(-mapping.scrollX, -mapping.scrollY, view_.Picture().Width() * view_.Zoom(),
                        view_.Picture().Height() * view_.Zoom());
    const QImage& image = PictureImage();
    // The reduced image's last block may reach past the picture's edge.
    const QRectF source(0, 0, double(view_.Picture().Width()) / pictureFactor_,
                        double(view_.Picture().Height()) / pictureFactor_);
    // Smoothing only when zoomed out; zoomed in, each picture pixel shows as a sharp block.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, view_.Zoom() < 1.0);
    painter.drawImage(target, image, source);
  }
  // The key values are stored only after a full repaint, so a skipped one cannot mark the layer
  // current.
  baseDirty_ = false;
  baseZoom_ = view_.Zoom();
  baseScrollX_ = mapping.scrollX;
  baseScrollY_ = mapping.scrollY;
  return baseLayer_;
}

void PictureWidget::paintEvent(QPaintEvent* /*event*/) {
  const QSize area = viewport()->size();
  // A zero-sized viewport has nothing to paint.
  if (area.isEmpty()) return;
  // Refreshed first because the base layer and RenderForView both read the mapping.
  UpdateMapping();
  if (backBuffer_.Width() != area.width() || backBuffer_.Height() != area.height())
    if (!backBuffer_.Allocate(area.width(), area.height(), image::pf24RGB)) return;
  platform::PlatformBitmap* bitmap = backBuffer_.PlatformBitmap();
  if (bitmap == nullptr) return;
  const QImage& base = BaseLayer(area);
  // The copy loop below reads and writes area.width pixels per row from both, so the sizes must
  // match.
  if (base.size() != bitmap->Native().size()) return;
  // The painter is fastest on 32-bit pixels; the objects are drawn on 24.
  for (int y = 0; y < area.height(); ++y) {
    const auto* from = reinterpret_cast<const QRgb*>(base.constScanLine(y));
    std::uint8_t* to = bitmap->ScanLine(y);
    for (int x = 0; x < area.width(); ++x, to += 3) {
      // Each 32-bit pixel becomes three bytes in blue, green, red order.
      to[0] = std::uint8_t(qBlue(from[x]));
      to[1] = std::uint8_t(qGreen(from[x]));
      to[2] = std::uint8_t(qRed(from[x]));
    }
  }
  // Objects are drawn on the back buffer after every copy, so their changes never touch the cached
  // layer.
  if (!view_.IsEmptyView()) view_.RenderForView(backBuffer_);
  QPainter painter(viewport());
  painter.drawImage(0, 0, bitmap->Native());
  // Scrolling and zooming move the object being edited, so the control follows it on every paint.
  if (view_.Editor().Editing()) PlaceTextEditor();
}

void PictureWidget::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  if (autoFit_) Fit();
  else UpdateScrollBars();
}

// The wheel scrolls by a share of what is visible rather than zooming. A
// touchpad says how far in pixels; a smooth wheel sends parts of a notch,
// whose remainders add up instead of being dropped.
void PictureWidget::wheelEvent(QWheelEvent* event) {
  const QPoint pixels = event->pixelDelta();
  const QPoint angle = event->angleDelta();
  // Fractions carry over between events: 3.5 moves 3 and keeps 0.5, and the next 3.5 adds up to 4
  // and moves 4. A positive delta lowers the value, so the wheel turned away from the user scrolls
  // up.
  const auto scroll = [](QScrollBar* bar, double by, double& remainder) {
    const double total = by + remainder;
    const int whole = int(std::trunc(total));
    remainder = total - whole;
    bar->setValue(bar->value() - whole);
  };
  // Pixels per angle unit: a 600-high view gives int(90) / 120 = 0.75, so a 120-unit notch scrolls
  // 90 pixels; a tiny view still scrolls at least 1 pixel per notch.
  const auto notchPixels = [](int extent) { return double(std::max(1, int(extent * kWheelFraction))) / kWheelNotch; };
  // A pixel delta, when present, is used as it is; the angle is used only without one.
  if (!pixels.isNull()) {
    scroll(verticalScrollBar(), pixels.y(), wheelRemainderY_);
    scroll(horizontalScrollBar(), pixels.x(), wheelRemainderX_);
  } else {
    scroll(verticalScrollBar(), angle.y() * notchPixels(viewport()->height()), wheelRemainderY_);
    scroll(horizontalScrollBar(), angle.x() * notchPixels(viewport()->width()), wheelRemainderX_);
  }
  event->accept();
}

// Zooms by one step keeping the picture point under `at` (view pixels)
// where it is.
void PictureWidget::ZoomAt(const QPointF& at, bool zoomIn) {
  const double oldZoom = view_.Zoom();
  const marking::ViewMapping& mapping = view_.Mapping();
  // The picture point under `at` is found with the old zoom and scroll, then the new scroll puts
  // it back there. At x 100, scroll 200 and zoom 1 it is 300, and zoom 2 gives scroll 2 * 300 -
  // 100 = 500.
  const double pictureX = (at.x() + mapping.scrollX) / oldZoom;
  const double pictureY = (at.y() + mapping.scrollY) / oldZoom;
  // Exactly one of the two signals is emitted, before the zoom changes.
  emit zoomIn ? ZoomingIn() : ZoomingOut();
  SetZoomPercent(ZoomPercent() * (zoomIn ? kZoomStep : 1.0 / kZoomStep));
  // setValue keeps the value inside the new range; when the picture is smaller than the view, the
  // centring in UpdateMapping overrides it.
  horizontalScrollBar()->setValue(int(std::lround(pictureX * view_.Zoom() - at.x())));
  verticalScrollBar()->setValue(int(std::lround(pictureY * view_.Zoom() - at.y())));
  // Refreshed here as well, since a scroll bar whose value does not change triggers no
  // scrollContentsBy.
  UpdateMapping();
  viewport()->update();
}

void PictureWidget::mousePressEvent(QMouseEvent* event) {
  if (mouseZoom_ && !view_.IsEmptyView()) {
    // The zoom happens at the release, unless the press turns into a drag
    // that scrolls the picture.
    zoomPress_ = event->position();
    // A button other than NoButton marks a zoom press in progress for the move and release
    // handlers.
    zoomPressButton_ = event->button();
    zoomScrollStart_ = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
    zoomDragging_ = false;
  } else {
    // Taking the focus lets later key presses reach keyPressEvent and the editor.
    setFocus(Qt::MouseFocusReason);
    view_.Editor().MouseDown(ToButton(event->button()), ToInput(event->position(), event->modifiers()));
    UpdateCursor(event->position(), event->modifiers());
  }
  // Emitted in both modes, whatever the press did.
  emit Clicked();
}

void PictureWidget::mouseMoveEvent(QMouseEvent* event) {
  if (mouseZoom_ && zoomPressButton_ != Qt::NoButton) {
    const QPointF moved = event->position() - zoomPress_;
    // Until the pointer has moved Qt's start-drag distance (Manhattan length), the press still
    // counts as a click.
    if (!zoomDragging_ && moved.manhattanLength() >= QApplication::startDragDistance()) {
      zoomDragging_ = true;
      viewport()->setCursor(Qt::ClosedHandCursor);
    }
    if (zoomDragging_) {
      // Scroll is measured from the value at the press, so the picture follows the pointer without
      // drift.
      horizontalScrollBar()->setValue(zoomScrollStart_.x() - int(std::lround(moved.x())));
      verticalScrollBar()->setValue(zoomScrollStart_.y() - int(std::lround(moved.y())));
    }
    // No UpdateCursor here, so the closed hand stays during a drag.
    return;
  }
  // Moves reach the editor only while it reports a drag; each one restarts the settle timer.
  if (!mouseZoom_ && view_.Editor().Dragging()) {
    view_.Editor().MouseMove(ToInput(event->position(), event->modifiers()));
    settleTimer_.start();
  }
  UpdateCursor(event->position(), event->modifiers());
}

void PictureWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (mouseZoom_) {
    // The button is cleared before anything else, so later moves no longer count as part of this
    // press.
    const Qt::MouseButton button = zoomPressButton_;
    zoomPressButton_ = Qt::NoButton;
    if (zoomDragging_) viewport()->setCursor(modeCursor_);
    else if (button != Qt::NoButton && !view_.IsEmptyView()) ZoomAt(event->position(), button == Qt::LeftButton);
    zoomDragging_ = false;
    return;
  }
  // Stopped so SettleDrag cannot fire after the drag has ended.
  settleTimer_.stop();
  view_.Editor().MouseUp(ToButton(event->button()), ToInput(event->position(), event->modifiers()));
  UpdateCursor(event->position(), event->modifiers());
}

// The second press of a quick pair arrives here instead: the zoom mode
// treats it as one more press.
void PictureWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  if (mouseZoom_) {
    // Treated as a fresh press, so its release zooms again and a quick pair zooms two steps.
    mousePressEvent(event);
    return;
  }
  view_.Editor().DoubleClick(ToButton(event->button()), ToInput(event->position(), event->modifiers()));
}

void PictureWidget::keyPressEvent(QKeyEvent* event) {
  // In zoom mode keys skip the editor; keys the editor does not take go to the scroll area.
  if (!mouseZoom_ && view_.Editor().KeyDown(ToEditorKey(event->key()))) {
    event->accept();
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

bool PictureWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == textEditor_ && event->type() == QEvent::KeyPress)
    return view_.Editor().EditorKeyDown(ToEditorKey(static_cast<QKeyEvent*>(event)->key()));
  // Leaving the control (Tab, a click on a button) finishes the text; a
  // menu or another window taking the focus for a moment does not.
  if (watched == textEditor_ && event->type() == QEvent::FocusOut) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && view_.Editor().Editing())
      view_.Editor().EndTextEdit();
  }
  // Events not consumed above still reach the line edit.
  return QAbstractScrollArea::eventFilter(watched, event);
}

// The whole view is repainted, so the deltas are not needed; only the mapping must follow the
// scroll bars.
void PictureWidget::scrollContentsBy(int /*dx*/, int /*dy*/) {
  UpdateMapping();
  viewport()->update();
}

void PictureWidget::UpdateCursor(const QPointF& position, Qt::KeyboardModifiers modifiers) {
  const marking::CursorKind kind =
      mouseZoom_ ? marking::CursorKind::Default : view_.Editor().CursorAt(ToInput(position, modifiers));
  const QCursor cursor = kind == marking::CursorKind::Default ? modeCursor_ : QCursor(ShapeFor(kind));
  const QCursor current = viewport()->cursor();
  // Only a changed shape is set again, except bitmap cursors, which all share one shape value and
  // so are always set.
  if (current.shape() != cursor.shape() || cursor.shape() == Qt::BitmapCursor) viewport()->setCursor(cursor);
}

// ------------------------------------------------------- in-place editing

void PictureWidget::ShowTextEditor() {
  // Font, colours and text all come from the editor's layout; the control is placed before it is
  // shown and then takes the focus.
  const marking::TextEditorLayout layout = view_.Editor().EditorLayout();
  textEditor_->setFont(EditorFont(layout.font));
  QPalette palette = textEditor_->palette();
  palette.setColor(QPalette::Text, ToQColor(layout.color));
  palette.setColor(QPalette::Base, ToQColor(layout.background));
  textEditor_->setPalette(palette);
  textEditor_->setText(QString::fromStdString(view_.Editor().EditText()));
  PlaceTextEditor();
  textEditor_->show();
  textEditor_->setFocus(Qt::OtherFocusReason);
}

void PictureWidget::PlaceTextEditor() {
  const marking::TextEditorLayout layout = view_.Editor().EditorLayout();
  // Width and height are kept at least 1.
  textEditor_->setGeometry(layout.left, layout.top, std::max(layout.width, 1), std::max(layout.height, 1));
}

void PictureWidget::HideTextEditor() {
  // Focus returns to the widget only if the control held it, so keys keep reaching the editor; the
  // repaint redraws the area the control covered.
  const bool hadFocus = textEditor_->hasFocus();
  textEditor_->hide();
  if (hadFocus) setFocus(Qt::OtherFocusReason);
  viewport()->update();
}

}  // namespace lumastamp::window

/*
 * Turns mouse, key and double-click events on a vector view into selection, moving, resizing and
 * creation of the view's objects, and into in-place text editing; it also draws grips for the
 * selection. Hit testing measures the distance, in picture units, from a point to each visible
 * object's box, outline, line or angle arms, and keeps the nearest object, preferring the upper
 * one on a tie; grips are tested first, in view pixels. A press records the press point, an undo
 * snapshot and the starting boxes. Each move converts the total mouse offset into whole picture
 * units and applies only the step not yet applied. The release normalises boxes and settles
 * clicks, and discards the snapshot when nothing changed. During text editing the handle lives in
 * the view's settings and the text lives here until it is written back at the end.
 */
#include "marking/object_editor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "marking/pixel_rows.h"
#include "marking/render.h"
#include "marking/vector_view.h"
#include "platform/draw_canvas.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::marking {

namespace {

constexpr int kSnapMargin = 30;  // view pixels before Ctrl snaps a line end to an axis
constexpr platform::ColorValue kGripBrush = 0xBAFFFF;
constexpr int kGripAlpha = 180;

// These kinds are measured against their whole box, so any click inside gives distance 0. A box
// counts here only when its brush is not clear; a clear box is measured by its outline.
bool IsBoxLike(const ObjectRecord& r) {
  return r.kind == okText || r.kind == okBitmap || r.kind == okMemo || r.kind == okCustom || r.kind == okEllipse ||
         r.kind == okArc || (r.kind == okBox && r.brushStyle != platform::BrushStyle::Clear);
}

bool IsTextKind(const ObjectRecord& r) { return r.kind == okText || r.kind == okMemo; }

// The projection is clamped to the segment; a zero-length segment is measured to its first end.
// Point (5,5) against (0,0)–(10,0) gives t = 0.5 and distance 5.
double SegmentDistance(double px, double py, double x1, double y1, double x2, double y2) {
  const double dx = x2 - x1, dy = y2 - y1;
  const double lengthSquared = dx * dx + dy * dy;
  const double t = lengthSquared > 0 ? std::clamp(((px - x1) * dx + (py - y1) * dy) / lengthSquared, 0.0, 1.0) : 0.0;
  return std::hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

// Picture coordinates are continuous: pixel column x covers [x, x + 1), so
// an inclusive box from left to right covers [left, right + 1).
double BoxDistance(const ObjectRecord& r, double px, double py) {
  // The box is widened by half the pen on every side. With left 10, right 20 and pen 4, it spans x
  // from 8 to 23.
  const double half = r.penWidth / 2.0;
  const double x1 = std::min(r.left, r.right) - half, x2 = std::max(r.left, r.right) + 1 + half;
  const double y1 = std::min(r.top, r.bottom) - half, y2 = std::max(r.top, r.bottom) + 1 + half;
  const double dx = px < x1 ? x1 - px : (px > x2 ? px - x2 : 0.0);
  const double dy = py < y1 ? y1 - py : (py > y2 ? py - y2 : 0.0);
  return std::hypot(dx, dy);
}

// Measures to the four edges of the [min, max + 1) box, less half the pen, clamped at 0, so a
// point on the stroke gives 0 and the hollow inside does not count.
double OutlineDistance(const ObjectRecord& r, double px, double py) {
  const double x1 = std::min(r.left, r.right), x2 = std::max(r.left, r.right) + 1;
  const double y1 = std::min(r.top, r.bottom), y2 = std::max(r.top, r.bottom) + 1;
  const double d = std::min({SegmentDistance(px, py, x1, y1, x2, y1), SegmentDistance(px, py, x2, y1, x2, y2),
                             SegmentDistance(px, py, x2, y2, x1, y2), SegmentDistance(px, py, x1, y2, x1, y1)});
  return std::max(0.0, d - r.penWidth / 2.0);
}

double LineDistance(const ObjectRecord& r, double px, double py) {
  double d = 0;
  // A polyline with at least two points uses its nearest segment. Any other line is the segment
  // from (left, top) to (right, bottom).
  if (r.kind == okPolyline && r.polyline.size() >= 2) {
    d = 1e300;
    for (std::size_t i = 1; i < r.polyline.size(); ++i)
      d = std::min(d, SegmentDistance(px, py, r.polyline[i - 1].first, r.polyline[i - 1].second,
                                      r.polyline[i].first, r.polyline[i].second));
  } else {
    d = SegmentDistance(px, py, r.left, r.top, r.right, r.bottom);
  }
  // Pens 1 wide or thinner are not subtracted.
  return r.penWidth > 1 ? std::max(0.0, d - r.penWidth / 2.0) : d;
}

// The two arms of the angle, from the vertex (the middle point) to the
// others that are set.
double AngleDistance(const ObjectRecord& r, double px, double py) {
  const AnglePoint& vertex = r.anglePoints[1];
  // With no vertex set, the record's line segment is measured instead. The vertex alone still
  // counts when neither end is set.
  if (!vertex.IsSet()) return LineDistance(r, px, py);
  double d = std::hypot(px - vertex.x, py - vertex.y);
  for (const AnglePoint& end : {r.anglePoints[0], r.anglePoints[2]})
    if (end.IsSet()) d = std::min(d, SegmentDistance(px, py, vertex.x, vertex.y, end.x, end.y));
  return r.penWidth > 1 ? std::max(0.0, d - r.penWidth / 2.0) : d;
}

double ObjectDistance(const ObjectRecord& r, double px, double py) {
  // Order matters: filled boxes are caught by IsBoxLike before okBox falls through to the outline
  // test.
  if (IsBoxLike(r)) return BoxDistance(r, px, py);
  if (r.kind == okAngle) return AngleDistance(r, px, py);
  if (r.kind == okBox) return OutlineDistance(r, px, py);
  return LineDistance(r, px, py);
}

CursorKind CursorFor(int grip, bool lineLike) {
  // Angle point grips, and the end grips of line-like objects, show the line-end cursor.
  if (grip >= kGripAnglePoint) return CursorKind::LineEnd;
  switch (grip) {
    case kGripTopLeft:
    case kGripBottomRight: return lineLike ? CursorKind::LineEnd : CursorKind::SizeNWSE;
    case kGripTopRight:
    case kGripBottomLeft: return CursorKind::SizeNESW;
    case kGripLeft:
    case kGripRight: return CursorKind::SizeWE;
    case kGripTop:
    case kGripBottom: return CursorKind::SizeNS;
    case kGripBody: return CursorKind::Move;
    default: return CursorKind::Default;
  }
}

// Zero counts as positive, so an end lying exactly on an axis snaps toward the positive side.
int Sign(int v) { return v < 0 ? -1 : 1; }

// The box of okAngle follows its points, so visibility tests and the
// selection see where the angle is drawn.
void FitBoxToAnglePoints(ObjectRecord& r) {
  // The first set point seeds the box. With no point set, the box is left as it was.
  bool any = false;
  for (const AnglePoint& p : r.anglePoints) {
    if (!p.IsSet()) continue;
    if (!any) {
      r.left = r.right = p.x;
      r.top = r.bottom = p.y;
      any = true;
    }
    r.left = std::min(r.left, p.x), r.right = std::max(r.right, p.x);
    r.top = std::min(r.top, p.y), r.bottom = std::max(r.bottom, p.y);
  }
}

// The grip picture centred on each grip point, clipped to the bitmap; its
// alpha channel, when it has one, blends it over what is there.
void DrawPictureGrips(platform::PlatformBitmap& bitmap, const image::ImageBuffer& grip,
                      const std::vector<ObjectEditor::GripPoint>& points) {
  // Drawn only on 24-bit BGR bitmaps. If converting the grip to 24-bit fails or changes its size,
  // nothing is drawn.
  if (bitmap.Format() != platform::BitmapFormat::Bgr24) return;
  image::ImageBuffer rgb;
  rgb.Assign(grip);
  rgb.SetPixelFormat(image::pf24RGB);
  if (rgb.PixelFormat() != image::pf24RGB || rgb.Width() != grip.Width() || rgb.Height() != grip.Height()) return;
  const image::ImageBuffer* alpha = grip.AlphaChannelIfAny();
  const bool blended = alpha != nullptr && alpha->Width() == grip.Width() && alpha->Height() == grip.Height();
  const int w = rgb.Width(), h = rgb.Height();
  // Alpha planes come in 1 and 8 bits: read as bytes whatever they are.
  std::vector<std::uint8_t> opacity(std::size_t(w), 255);
  for (const ObjectEditor::GripPoint& p : points) {
    // Centred by integer halving: a 9-wide grip at p.x = 20 starts at 16. The ranges x0..x1 and
    // y0..y1 keep only the part inside the bitmap.
    const int left = p.x - w / 2, top = p.y - h / 2;
    const int x0 = std::max(0, -left), x1 = std::min(w, bitmap.Width() - left);
    const int y0 = std::max(0, -top), y1 = std::min(h, bitmap.Height() - top);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* from = rgb.Scanline(y);
      if (blended) ReadAlphaRow(grip, y, 0, w, opacity.data());
      std::uint8_t* to = bitmap.ScanLine(top + y) + 3 * std::size_t(left + x0);
      for (int x = x0; x < x1; ++x, to += 3) {
        const int a = opacity[std::size_t(x)];
        // Integer blend with +127 rounds to nearest; a = 255 copies the grip and a = 0 leaves the
        // bitmap pixel.
        for (int c = 0; c < 3; ++c) to[c] = std::uint8_t((from[3 * x + c] * a + to[c] * (255 - a) + 127) / 255);
      }
    }
  }
}

struct CreationMode {
  std::uint32_t bit;
  ObjectKind kind;
};
// Maps interaction bits to the kinds they create. The first match in array order wins, so 0x0C
// creates a line, not a box.
constexpr CreationMode kCreationModes[] = {{0x04, okLine},  {0x08, okBox},    {0x10, okEllipse},  {0x40, okText},
                                           {0x1000, okMemo}, {0x200, okRuler}, {0x2000, okLabelLine}};

}  // namespace

// Returns okNone when no creation bit is set, which leaves the press to selection handling.
ObjectKind CreationKind(std::uint32_t interaction) {
  for (const CreationMode& mode : kCreationModes)
    if ((interaction & mode.bit) != 0) return mode.kind;
  return okNone;
}

ObjectEditor::ObjectEditor(VectorView& view) : view_(view) {}

bool ObjectEditor::Active() {
  // Needs the select-objects bit and a non-empty view.
  return (view_.ObjectInteraction & kInteractionSelectObjects) != 0 && !view_.IsEmptyView();
}

double ObjectEditor::ToPictureX(int vx) const {
  const ViewMapping& m = view_.Mapping();
  // View pixel to picture unit: add the scroll, then divide by the zoom. vx 100, scroll 50 and
  // zoom 2 give 75.
  return (vx + m.scrollX) / m.zoomX;
}

double ObjectEditor::ToPictureY(int vy) const {
  const ViewMapping& m = view_.Mapping();
  return (vy + m.scrollY) / m.zoomY;
}

// Only what the user can see can be clicked: the picture, cut to the part
// the window shows when the widget has told its size.
bool ObjectEditor::MeetsVisibleArea(const ObjectRecord& r) const {
  // Defaults to the whole picture. Once the client size is known, the area is cut to the picture
  // range the window shows.
  const ViewMapping& m = view_.Mapping();
  double x1 = 0, y1 = 0, x2 = view_.Picture().Width(), y2 = view_.Picture().Height();
  if (m.clientWidth > 0 && m.clientHeight > 0) {
    x1 = std::max(x1, ToPictureX(0));
    y1 = std::max(y1, ToPictureY(0));
    x2 = std::min(x2, ToPictureX(m.clientWidth));
    y2 = std::min(y2, ToPictureY(m.clientHeight));
  }
  const double half = r.penWidth / 2.0;
  // Overlap test with the box widened by half the pen, using the same [min, max + 1) extent as
  // BoxDistance.
  return std::min(r.left, r.right) - half < x2 && std::max(r.left, r.right) + 1 + half > x1 &&
         std::min(r.top, r.bottom) - half < y2 && std::max(r.top, r.bottom) + 1 + half > y1;
}

ObjectHit ObjectEditor::FindObjectAt(double x, double y, bool selectableOnly) {
  ObjectStore& objects = view_.Objects();
  ObjectHit best;
  const std::vector<int>& drawing = objects.DrawingList();
  // Walks the drawing list backwards, so upper objects are visited first. Invisible objects,
  // unselectable ones when asked for, and objects outside the visible area are skipped.
  for (auto it = drawing.rbegin(); it != drawing.rend(); ++it) {
    const ObjectRecord* r = objects.Find(*it);
    if (r == nullptr || (r->flags & kFlagVisible) == 0) continue;
    if (selectableOnly && (r->flags & kFlagSelectable) == 0) continue;
    if (!MeetsVisibleArea(*r)) continue;
    const double d = ObjectDistance(*r, x, y);
    // Walking from the top down, a tie keeps the upper object.
    if (best.hobj == kNoObject || d < best.distance) best = {*it, d};
  }
  // A non-negative ObjectHitDistance is given in view pixels and converted by zoomX: 4 pixels at
  // zoom 2 allow 2 picture units. A negative value disables the limit. A hit beyond the limit
  // returns an empty hit.
  if (best.hobj != kNoObject && view_.ObjectHitDistance >= 0 &&
      best.distance > view_.ObjectHitDistance / view_.Mapping().zoomX)
    return {};
  return best;
}

std::vector<ObjectEditor::GripPoint> ObjectEditor::GripPoints(const ObjectRecord& r) const {
  // Grip points are in view pixels. Line-like objects get their two ends, angles get one grip per
  // set point, and every other kind gets corners and side midpoints.
  const int L = view_.PictureToViewX(r.left), T = view_.PictureToViewY(r.top);
  const int R = view_.PictureToViewX(r.right), B = view_.PictureToViewY(r.bottom);
  if (r.IsLineLike()) return {{kGripTopLeft, L, T}, {kGripBottomRight, R, B}};
  if (r.kind == okAngle) {
    std::vector<GripPoint> points;
    for (int i = 0; i < 3; ++i) {
      const AnglePoint& p = r.anglePoints[std::size_t(i)];
      if (p.IsSet()) points.push_back({kGripAnglePoint + i, view_.PictureToViewX(p.x), view_.PictureToViewY(p.y)});
    }
    return points;
  }
  const int midX = (L + R) / 2, midY = (T + B) / 2;
  return {{kGripTopLeft, L, T},     {kGripBottomRight, R, B}, {kGripTopRight, R, T}, {kGripBottomLeft, L, B},
          {kGripLeft, L, midY},     {kGripRight, R, midY},    {kGripTop, midX, T},   {kGripBottom, midX, B}};
}

// The corner and side grips win over the object's body, so a grip that lies
// over the object can still be taken.
int ObjectEditor::GripOf(const ObjectRecord& r, int x, int y) {
  // Each grip is a square covering [−half, half) around its point. A later point in the list
  // overrides an earlier one, so where squares overlap on small objects, the side grips win.
  const int half = GripHalfSize();
  const auto within = [x, y, half](int gx, int gy) {
    const int dx = x - gx, dy = y - gy;
    return dx >= -half && dx < half && dy >= -half && dy < half;
  };
  int code = kGripNone;
  for (const GripPoint& p : GripPoints(r))
    if (within(p.x, p.y)) code = p.code;
  // With ObjCenterGrip, only the centre square gives the body grip, and it overrides any corner
  // grip. Otherwise the body counts when no grip was hit and the point lies within 1 picture unit
  // of the object.
  if (view_.ObjCenterGrip) {
    const int cx = (view_.PictureToViewX(r.left) + view_.PictureToViewX(r.right)) / 2;
    const int cy = (view_.PictureToViewY(r.top) + view_.PictureToViewY(r.bottom)) / 2;
    if (within(cx, cy)) code = kGripBody;
  } else if (code == kGripNone && ObjectDistance(r, ToPictureX(x), ToPictureY(y)) < 1.0) {
    code = kGripBody;
  }
  // Objects that cannot be resized turn any grip into the body grip, which moves them.
  if (code != kGripNone && (r.flags & kFlagResizable) == 0) code = kGripBody;
  return code;
}

int ObjectEditor::GripHalfSize() const {
  const image::ImageBuffer& picture = view_.ObjGripImage;
  // Half the grip picture's larger side when one is set; otherwise the fixed half size.
  if (picture.IsEmpty()) return kGripHalfSize;
  return std::max(picture.Width(), picture.Height()) / 2;
}

int ObjectEditor::GripAt(int x, int y, int* hobj) {
  ObjectStore& objects = view_.Objects();
  // Objects are tried in selection order and the first with a grip under the point wins. The hobj
  // out-parameter may be null.
  for (const int h : objects.SelectionList()) {
    const ObjectRecord* r = objects.Find(h);
    if (r == nullptr || !MeetsVisibleArea(*r)) continue;
    if (const int code = GripOf(*r, x, y); code != kGripNone) {
      if (hobj != nullptr) *hobj = h;
      return code;
    }
  }
  if (hobj != nullptr) *hobj = kNoObject;
  return kGripNone;
}

void ObjectEditor::BeginPress(const PointerInput& input) {
  // A text being typed is committed first, so the snapshot holds it.
  EndTextEdit();
  ObjectStore& objects = view_.Objects();
  // changed_ starts false so the release can tell whether the undo snapshot is worth keeping. A
  // snapshot is taken only when ObjAutoUndo is on and the save succeeds.
  changed_ = false;
  pressSnapshot_ = objects.ObjAutoUndo && objects.SaveUndoSnapshot();
  pressed_ = true;
  pressX_ = input.x;
  pressY_ = input.y;
}

void ObjectEditor::MouseDown(MouseButton button, const PointerInput& input) {
  // Only the left button acts. A creation mode takes precedence over selection.
  if (button != MouseButton::Left || view_.IsEmptyView()) return;
  if (const ObjectKind kind = CreationKind(view_.ObjectInteraction); kind != okNone) {
    BeginCreation(kind, input);
    return;
  }
  if (!Active()) return;
  BeginPress(input);
  moved_ = false;
  pendingClick_ = false;
  appliedX_ = appliedY_ = 0;
  grip_ = GripAt(input.x, input.y);
  // With SelectOnMouseDown, a press on empty space, or on a body when there is no centre grip,
  // selects first. Grips are then tested again, so a just-selected object can be dragged at once.
  if ((grip_ == kGripNone || (grip_ == kGripBody && !view_.ObjCenterGrip)) && SelectOnMouseDown) {
    ClickSelect(input, true);
    grip_ = GripAt(input.x, input.y);
  }
  // Every selected object's starting box is recorded for keeping aspect during the resize.
  startBoxes_.clear();
  if (grip_ == kGripNone) return;
  ObjectStore& objects = view_.Objects();
  for (const int h : objects.SelectionList())
    if (const ObjectRecord* r = objects.Find(h)) startBoxes_.push_back({h, {r->left, r->top, r->right, r->bottom}});
}

void ObjectEditor::ClickSelect(const PointerInput& input, bool fromPress) {
  ObjectStore& objects = view_.Objects();
  const ObjectHit hit = FindObjectAt(ToPictureX(input.x), ToPictureY(input.y), true);
  // A miss without Shift clears the selection; with Shift it changes nothing.
  if (hit.hobj == kNoObject) {
    if (!input.shift) {
      objects.DeselectAllObjects();
      Repaint();
    }
    return;
  }
  const int h = hit.hobj;
  const bool selected = objects.IsSelected(h);
  if (selected && fromPress && SelectOnMouseDown) {
    // Decided at the release: the press may still become a drag of the
    // whole selection.
    pendingClick_ = true;
    return;
  }
  // An unselected hit is added (replacing the selection unless Shift is held). Shift on a selected
  // object deselects it, and a plain click on one leaves it as the only selection.
  if (!selected) {
    if (!input.shift) objects.DeselectAllObjects();
    objects.SelectObject(h, true);
    if (OnUserSelectObject) OnUserSelectObject(h);
  } else if (input.shift) {
    if (OnUserDeselectObject) OnUserDeselectObject(h);
    objects.DeselectObject(h);
  } else {
    MakeOnlySelected(h);
  }
  Repaint();
}

void ObjectEditor::MakeOnlySelected(int hobj) {
  ObjectStore& objects = view_.Objects();
  // OnUserDeselectObject fires for every other selected object, but OnUserSelectObject fires only
  // when the object was not already selected.
  const bool wasSelected = objects.IsSelected(hobj);
  const std::vector<int> others = objects.SelectionList();
  for (const int other : others)
    if (other != hobj && OnUserDeselectObject) OnUserDeselectObject(other);
  objects.DeselectAllObjects();
  objects.SelectObject(hobj, true);
  if (!wasSelected && OnUserSelectObject) OnUserSelectObject(hobj);
}

// Ctrl keeps a dragged line end on the vertical, the horizontal or the
// diagonal through the other end.
PointerInput ObjectEditor::Snapped(const PointerInput& input) const {
  // Snaps only the end grips of the first selected object, and only when that object is line-like.
  if (grip_ != kGripTopLeft && grip_ != kGripBottomRight) return input;
  const ObjectStore& objects = view_.Objects();
  if (objects.SelectedObjectsCount() == 0) return input;
  const ObjectRecord* r = objects.Find(objects.ObjectAt(0));
  if (r == nullptr || !r->IsLineLike()) return input;
  const int ox = view_.PictureToViewX(grip_ == kGripTopLeft ? r->right : r->left);
  const int oy = view_.PictureToViewY(grip_ == kGripTopLeft ? r->bottom : r->top);
  // The dragged end's own offset from the press point is kept, so the end
  // itself (not the mouse) lands on the axis.
  const int endX = view_.PictureToViewX(grip_ == kGripTopLeft ? r->left : r->right) + (input.x - pressX_) -
                   int(std::lround(appliedX_ * view_.Mapping().zoomX));
  const int endY = view_.PictureToViewY(grip_ == kGripTopLeft ? r->top : r->bottom) + (input.y - pressY_) -
                   int(std::lround(appliedY_ * view_.Mapping().zoomY));
  const int h = std::abs(endX - ox), v = std::abs(endY - oy);
  int snappedX = endX, snappedY = endY;
  // Measured from the fixed end ox, oy. With h = 100 and v = 20, h − v = 80 > 30, so the end goes
  // to the horizontal. With h = 50 and v = 40 it goes to the diagonal, both offsets becoming 50.
  if (v - h > kSnapMargin) {
    snappedX = ox;
  } else if (h - v > kSnapMargin) {
    snappedY = oy;
  } else {
    const int d = std::max(h, v);
    snappedX = ox + Sign(endX - ox) * d;
    snappedY = oy + Sign(endY - oy) * d;
  }
  // The mouse point is shifted by the same correction, so MouseMove's offset arithmetic lands the
  // end exactly on the snapped axis.
  PointerInput out = input;
  out.x += snappedX - endX;
  out.y += snappedY - endY;
  return out;
}

void ObjectEditor::MouseMove(const PointerInput& input) {
  // A drag in a creation mode is handled apart from grip drags.
  if (pressed_ && creating_ != okNone) {
    DragCreation(input);
    return;
  }
  if (!pressed_ || grip_ == kGripNone) return;
  if (!moved_) {
    // OnVectorialChanged fires once, at the first move of a drag.
    moved_ = true;
    if (view_.OnVectorialChanged) view_.OnVectorialChanged();
  }
  // Set for the whole drag; cleared by the release or by SettleDrag.
  view_.Settings().fastDrag = true;
  const PointerInput at = input.ctrl ? Snapped(input) : input;
  const ViewMapping& m = view_.Mapping();
  // The total offset since the press, in whole picture units truncated toward zero. Only the
  // difference from what is already applied is used, so rounding never accumulates: at zoom 2,
  // mouse +3 gives 1 and +5 gives 2, a step of 1.
  const int totalX = int(std::trunc((at.x - pressX_) / m.zoomX));
  const int totalY = int(std::trunc((at.y - pressY_) / m.zoomY));
  const int stepX = totalX - appliedX_, stepY = totalY - appliedY_;
  appliedX_ = totalX;
  appliedY_ = totalY;
  if (stepX == 0 && stepY == 0) return;
  ObjectStore& objects = view_.Objects();
  const std::vector<int> selection = objects.SelectionList();
  for (const int h : selection)
    if (ObjectRecord* r = objects.Find(h)) ApplyStep(h, *r, stepX, stepY, input.alt || r->keepAspect != 0);
  Repaint();
}

void ObjectEditor::ApplyStep(int hobj, ObjectRecord& r, int stepX, int stepY, bool keepAspect) {
  // Notified before anything changes.
  if (OnObjectMoveResize) OnObjectMoveResize(hobj, grip_, stepX, stepY);
  const Box before{r.left, r.top, r.right, r.bottom};
  const std::array<AnglePoint, 3> pointsBefore = r.anglePoints;
  // Resizable objects follow the grip. Movable objects shift every coordinate (box, polyline and
  // set angle points) only on a body drag.
  if ((r.flags & kFlagResizable) != 0) ApplyGrip(hobj, r, stepX, stepY, keepAspect);
  if ((r.flags & kFlagMovable) != 0 && grip_ == kGripBody) {
    r.left += stepX, r.right += stepX;
    r.top += stepY, r.bottom += stepY;
    for (auto& [px, py] : r.polyline) px += stepX, py += stepY;
    for (AnglePoint& p : r.anglePoints)
      if (p.IsSet()) p.x += stepX, p.y += stepY;
  }
  const auto samePoint = [](const AnglePoint& a, const AnglePoint& b) { return a.x == b.x && a.y == b.y; };
  // Any real change marks changed_, which keeps the press's undo snapshot.
  if (before.left != r.left || before.top != r.top || before.right != r.right || before.bottom != r.bottom ||
      !std::equal(pointsBefore.begin(), pointsBefore.end(), r.anglePoints.begin(), samePoint))
    changed_ = true;
}

void ObjectEditor::ApplyGrip(int hobj, ObjectRecord& r, int stepX, int stepY, bool keepAspect) {
  // An angle point grip moves only that point, then the box is refit around the points.
  if (grip_ >= kGripAnglePoint && grip_ < kGripAnglePoint + 3) {
    AnglePoint& p = r.anglePoints[std::size_t(grip_ - kGripAnglePoint)];
    if (p.IsSet()) p.x += stepX, p.y += stepY;
    FitBoxToAnglePoints(r);
    return;
  }
  switch (grip_) {
    case kGripTopLeft: r.left += stepX, r.top += stepY; break;
    case kGripBottomRight: r.right += stepX, r.bottom += stepY; break;
    case kGripTopRight: r.right += stepX, r.top += stepY; break;
    case kGripBottomLeft: r.left += stepX, r.bottom += stepY; break;
    case kGripLeft: r.left += stepX; break;
    case kGripRight: r.right += stepX; break;
    case kGripTop: r.top += stepY; break;
    case kGripBottom: r.bottom += stepY; break;
    default: break;
  }
  const auto start = std::find_if(startBoxes_.begin(), startBoxes_.end(), [hobj](const auto& s) { return s.first == hobj; });
  // Height is derived from the new width and the starting ratio. Top grips move the top and bottom
  // grips move the bottom; side grips are not adjusted. A start of 100×50 dragged to width 120
  // gives height 60.
  if (keepAspect && start != startBoxes_.end()) {
    const Box& s = start->second;
    const double width = r.right - r.left, startWidth = s.right - s.left, startHeight = s.bottom - s.top;
    if (width != 0 && startWidth != 0 && startHeight != 0) {
      const double height = width * startHeight / startWidth;
      if (grip_ == kGripTopLeft || grip_ == kGripTopRight) r.top = int(std::lround(r.bottom - height));
      if (grip_ == kGripBottomRight || grip_ == kGripBottomLeft) r.bottom = int(std::lround(r.top + height));
    }
  }
}

void ObjectEditor::MouseUp(MouseButton button, const PointerInput& input) {
  if (button != MouseButton::Left || !pressed_) return;
  pressed_ = false;
  if (creating_ != okNone) {
    EndCreation();
    return;
  }
  ObjectStore& objects = view_.Objects();
  // After a drag or a press on a resize grip, boxes are normalised so left ≤ right and top ≤
  // bottom. Line-like objects and polylines are skipped because the order of their ends carries
  // their direction.
  if (grip_ != kGripNone && (moved_ || grip_ != kGripBody)) {
    for (const int h : objects.SelectionList()) {
      ObjectRecord* r = objects.Find(h);
      if (r == nullptr || r->IsLineLike() || r->kind == okPolyline) continue;
      if (r->left > r->right) std::swap(r->left, r->right);
      if (r->top > r->bottom) std::swap(r->top, r->bottom);
    }
    if (view_.OnVectorialChanged) view_.OnVectorialChanged();
  } else if (!SelectOnMouseDown || pendingClick_) {
    ClickSelect(input, false);
  }
  grip_ = kGripNone;
  pendingClick_ = false;
  startBoxes_.clear();
  view_.Settings().fastDrag = false;
  Repaint();
  // Fires for any object under the release point, selectable or not, including after a drag.
  const ObjectHit hit = FindObjectAt(ToPictureX(input.x), ToPictureY(input.y), false);
  if (hit.hobj != kNoObject && OnObjectClick) OnObjectClick(hit.hobj);
  // A snapshot with no change behind it is thrown away, so a plain click leaves no undo step.
  if (pressSnapshot_ && !changed_) view_.Objects().DiscardUndoSnapshot();
  pressSnapshot_ = false;
}

// ---------------------------------------------------------------- creation

// Nothing is made until the mouse moves: a click in a creation mode leaves
// the layer as it was.
void ObjectEditor::BeginCreation(ObjectKind kind, const PointerInput& input) {
  BeginPress(input);
  creating_ = kind;
  created_ = kNoObject;
}

void ObjectEditor::DragCreation(const PointerInput& input) {
  ObjectStore& objects = view_.Objects();
  if (created_ == kNoObject) {
    // The object is created only once the mouse has left the press point.
    if (input.x == pressX_ && input.y == pressY_) return;
    created_ = objects.AddObject();
    objects.ObjKind(created_, creating_);
    objects.DeselectAllObjects();
    objects.SelectObject(created_, true);
    changed_ = true;
  }
  ObjectRecord* r = objects.Find(created_);
  if (r == nullptr) return;
  // The box always runs from the press point to the current point, converted to picture
  // coordinates.
  r->left = view_.ViewToPictureX(pressX_);
  r->top = view_.ViewToPictureY(pressY_);
  r->right = view_.ViewToPictureX(input.x);
  r->bottom = view_.ViewToPictureY(input.y);
  view_.Settings().fastDrag = true;
  Repaint();
}

void ObjectEditor::EndCreation() {
  const int hobj = created_;
  creating_ = okNone;
  created_ = kNoObject;
  view_.Settings().fastDrag = false;
  ObjectStore& objects = view_.Objects();
  if (ObjectRecord* r = objects.Find(hobj)) {
    // Line-like objects keep the order of their ends.
    if (!r->IsLineLike()) {
      if (r->left > r->right) std::swap(r->left, r->right);
      if (r->top > r->bottom) std::swap(r->top, r->bottom);
    }
    if (OnNewObject) OnNewObject(hobj);
    if (view_.OnVectorialChanged) view_.OnVectorialChanged();
  } else if (pressSnapshot_) {
    objects.DiscardUndoSnapshot();
  }
  pressSnapshot_ = false;
  Repaint();
}

void ObjectEditor::DoubleClick(MouseButton button, const PointerInput& input) {
  if (button != MouseButton::Left || !Active()) return;
  const ObjectHit hit = FindObjectAt(ToPictureX(input.x), ToPictureY(input.y), true);
  if (hit.hobj == kNoObject) return;
  // OnObjectDblClick fires for any hit. Text editing starts only for text kinds hit inside their
  // box, where the distance is 0.
  if (OnObjectDblClick) OnObjectDblClick(hit.hobj);
  const ObjectRecord* r = view_.Objects().Find(hit.hobj);
  if (r == nullptr || !IsTextKind(*r) || hit.distance > 0) return;
  MakeOnlySelected(hit.hobj);
  BeginTextEdit(hit.hobj);
}

bool ObjectEditor::KeyDown(EditorKey key) {
  // Escape here commits the text; EditorKeyDown cancels it instead.
  if (key == EditorKey::Escape && Editing()) {
    EndTextEdit();
    return true;
  }
  if (key != EditorKey::F2 || !Active()) return false;
  ObjectStore& objects = view_.Objects();
  if (objects.SelectedObjectsCount() == 0) return false;
  // F2 edits the first selected object.
  return BeginTextEdit(objects.ObjectAt(0));
}

bool ObjectEditor::EditorKeyDown(EditorKey key) {
  if (!Editing()) return false;
  if (OnTextKeyDown) OnTextKeyDown(key);
  // Enter commits and Escape restores the original; other keys are left to the caller, which sees
  // false.
  if (key == EditorKey::Enter) {
    EndTextEdit();
    return true;
  }
  if (key == EditorKey::Escape) {
    CancelTextEdit();
    return true;
  }
  return false;
}

CursorKind ObjectEditor::CursorAt(const PointerInput& input) {
  // Any creation mode shows the line-end cursor over a non-empty view.
  if (CreationKind(view_.ObjectInteraction) != okNone && !view_.IsEmptyView()) return CursorKind::LineEnd;
  if (!Active()) return CursorKind::Default;
  ObjectStore& objects = view_.Objects();
  int hobj = kNoObject;
  // During a drag the grip is fixed, and the object is taken as the first selected one.
  const int grip = Dragging() ? grip_ : GripAt(input.x, input.y, &hobj);
  if (Dragging() && objects.SelectedObjectsCount() > 0) hobj = objects.ObjectAt(0);
  if (grip != kGripNone) {
    const ObjectRecord* r = objects.Find(hobj);
    if (grip == kGripBody && r != nullptr && (r->flags & kFlagMovable) == 0) return CursorKind::Default;
    return CursorFor(grip, r != nullptr && r->IsLineLike());
  }
  // An unselected object under the mouse is selected and dragged by a press.
  const ObjectHit hit = FindObjectAt(ToPictureX(input.x), ToPictureY(input.y), true);
  // Shows the move cursor over an unselected object only when a press would select it and then
  // drag it.
  if (hit.hobj == kNoObject || hit.distance >= 1.0 || view_.ObjCenterGrip || !SelectOnMouseDown)
    return CursorKind::Default;
  const ObjectRecord* r = objects.Find(hit.hobj);
  return r != nullptr && (r->flags & kFlagMovable) != 0 ? CursorKind::Move : CursorKind::Default;
}

void ObjectEditor::SettleDrag() {
  // Clears fastDrag and repaints; does nothing when no drag is in progress.
  if (!view_.Settings().fastDrag) return;
  view_.Settings().fastDrag = false;
  Repaint();
}

// ------------------------------------------------------------ grip drawing

void ObjectEditor::DrawGrips(image::ImageBuffer& backBuffer) {
  ObjectStore& objects = view_.Objects();
  if (objects.SelectedObjectsCount() == 0) return;
  platform::PlatformBitmap* bitmap = backBuffer.PlatformBitmap();
  if (bitmap == nullptr) return;
  std::vector<GripPoint> grips, centres;
  for (const int h : objects.SelectionList()) {
    const ObjectRecord* r = objects.Find(h);
    if (r == nullptr || (r->flags & kFlagVisible) == 0) continue;
    const std::vector<GripPoint> points = GripPoints(*r);
    grips.insert(grips.end(), points.begin(), points.end());
    if (view_.ObjCenterGrip)
      centres.push_back({kGripBody, (view_.PictureToViewX(r->left) + view_.PictureToViewX(r->right)) / 2,
                         (view_.PictureToViewY(r->top) + view_.PictureToViewY(r->bottom)) / 2});
  }
  const bool pictureGrips = !view_.ObjGripImage.IsEmpty();
  // Pixels are written only while no canvas is open on the bitmap.
  if (pictureGrips) DrawPictureGrips(*bitmap, view_.ObjGripImage, grips);
  // The canvas opens only after the direct pixel writes are done.
  platform::DrawCanvas canvas(*bitmap, true, true);
  if (!canvas.IsActive()) return;
  canvas.SetPen({0x000000, kGripAlpha, 1.0, platform::PenStyle::Solid, false});
  canvas.SetBrush({kGripBrush, kGripAlpha, platform::BrushStyle::Solid});
  // Ellipses are drawn only when there is no grip picture; centre diamonds are drawn in both
  // cases.
  if (!pictureGrips)
    for (const GripPoint& p : grips)
      canvas.Ellipse(p.x - kGripHalfSize, p.y - kGripHalfSize, p.x + kGripHalfSize, p.y + kGripHalfSize);
  const int half = GripHalfSize();
  for (const GripPoint& c : centres) {
    // Each centre grip is a diamond drawn from four lines through the points half a grip size
    // away.
    canvas.Line(c.x - half, c.y, c.x, c.y - half);
    canvas.Line(c.x, c.y - half, c.x + half, c.y);
    canvas.Line(c.x + half, c.y, c.x, c.y + half);
    canvas.Line(c.x, c.y + half, c.x - half, c.y);
  }
}

// ------------------------------------------------------- in-place editing

bool ObjectEditor::Editing() const { return view_.EditingHandle() >= 0; }

bool ObjectEditor::BeginTextEdit(int hobj) {
  // Any edit in progress is committed first. Only editable text kinds start an edit.
  EndTextEdit();
  const ObjectRecord* r = view_.Objects().Find(hobj);
  if (hobj < 0 || r == nullptr || !IsTextKind(*r) || r->textEditable == 0) return false;
  originalText_ = editText_ = r->text.value_or(std::string());
  // The text before typing can be brought back once editing ends.
  ObjectStore& objects = view_.Objects();
  // The snapshot taken here is kept only if the text really changes.
  editSnapshot_ = objects.ObjAutoUndo && objects.SaveUndoSnapshot();
  view_.Settings().editingHandle = hobj;
  if (OnActivateTextEdit) OnActivateTextEdit();
  Repaint();
  return true;
}

TextEditorLayout ObjectEditor::EditorLayout() const {
  TextEditorLayout layout;
  const ObjectRecord* r = view_.Objects().Find(view_.EditingHandle());
  if (r == nullptr) return layout;
  const int L = view_.PictureToViewX(r->left), T = view_.PictureToViewY(r->top);
  const int R = view_.PictureToViewX(r->right), B = view_.PictureToViewY(r->bottom);
  layout.left = L;
  layout.top = T;
  layout.width = R - L;
  layout.height = B - T;
  // The font height is scaled by zoomY. A missing font, or one with height 0, takes the box's view
  // height instead.
  const int fontHeight = r->font && r->font->height != 0
                             ? int(std::trunc(r->font->height * view_.Mapping().zoomY))
                             : B - T;
  layout.font = FontRequestFor(r->font.value_or(FontDescription{}), fontHeight);
  layout.color = r->penColor;
  // Uses the object's brush colour when it is solid; otherwise the view's background.
  layout.background = r->brushStyle == platform::BrushStyle::Solid ? r->brushColor : view_.Background();
  return layout;
}

int ObjectEditor::TextWidth(const std::string& text) const {
  const platform::FontRequest font = EditorLayout().font;
  // The MeasureText callback is preferred; a failed platform measurement gives 0.
  if (MeasureText) return MeasureText(font, text);
  platform::TextExtent extent;
  return platform::MeasureText(font, text, extent) ? extent.width : 0;
}

void ObjectEditor::SetEditText(const std::string& text) {
  if (!Editing()) return;
  editText_ = text;
  ObjectRecord* r = view_.Objects().Find(view_.EditingHandle());
  if (r == nullptr || r->textAutoSize == 0) return;
  // Room for one more letter, so the text never scrolls inside the control.
  r->right = r->left + int(std::trunc((TextWidth(text) + TextWidth("M")) / view_.Mapping().zoomX));
  Repaint();
}

void ObjectEditor::EndTextEdit() {
  const int hobj = view_.EditingHandle();
  // ending_ stops the callbacks below from re-entering this method.
  if (hobj < 0 || ending_) return;
  ending_ = true;  // the events below may end editing again
  ObjectStore& objects = view_.Objects();
  if (ObjectRecord* r = objects.Find(hobj)) {
    // The final width has no extra letter of room.
    if (r->textAutoSize != 0) r->right = r->left + int(std::trunc(TextWidth(editText_) / view_.Mapping().zoomX));
    view_.Settings().editingHandle = -1;
    objects.ObjText(hobj, editText_);
  }
  view_.Settings().editingHandle = -1;
  // When the text is unchanged, the edit's snapshot is discarded.
  if (editSnapshot_ && editText_ == originalText_) objects.DiscardUndoSnapshot();
  editSnapshot_ = false;
  if (OnDeactivateTextEdit) OnDeactivateTextEdit();
  if (view_.OnVectorialChanged) view_.OnVectorialChanged();
  Repaint();
  ending_ = false;
}

void ObjectEditor::CancelTextEdit() {
  if (!Editing()) return;
  // Restores the original text and commits it, so the object keeps what it had and no undo step
  // survives.
  editText_ = originalText_;
  EndTextEdit();
}

void ObjectEditor::Repaint() {
  // Repainting happens only through the view's OnUpdate callback.
  if (view_.OnUpdate) view_.OnUpdate();
}

}  // namespace lumastamp::marking

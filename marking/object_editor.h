// Mouse and keyboard editing of the vector objects, free of any widget: the
// picture widget forwards presses, moves, releases and keys in view pixels
// and asks which cursor to show; the editor hit-tests, selects, moves and
// resizes through the grips, and keeps the state of in-place text editing
// (the widget only shows an edit control where the editor says).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "marking/objects.h"
#include "platform/draw_canvas.h"

namespace lumastamp::marking {

class VectorView;

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// A mouse position in view pixels with the modifier keys held at the time.
struct PointerInput {
  int x = 0, y = 0;
  bool shift = false, ctrl = false, alt = false;
};

enum class EditorKey : std::uint8_t { Escape, Enter, F2, Other };

// What the mouse would do here; the widget turns it into a real cursor.
enum class CursorKind : std::uint8_t { Default, Move, SizeNWSE, SizeNESW, SizeWE, SizeNS, LineEnd };

// Grip codes: which part of an object a drag holds.
inline constexpr int kGripNone = 0, kGripTopLeft = 1, kGripBottomRight = 2, kGripBody = 3, kGripTopRight = 4,
                     kGripBottomLeft = 5, kGripLeft = 6, kGripRight = 7, kGripTop = 8, kGripBottom = 9,
                     kGripAnglePoint = 10;  // 10, 11, 12: the three points of okAngle
// Half the side of a grip's square, in view pixels, unless a grip picture
// gives another.
inline constexpr int kGripHalfSize = 5;

// The kind a creation mode of ObjectInteraction draws; okNone for the other
// modes (polyline and angle clicking and custom objects are not offered).
ObjectKind CreationKind(std::uint32_t interaction);

struct ObjectHit {
  int hobj = kNoObject;
  double distance = 0;  // picture pixels
};

// Where and how the in-place edit control is shown, in view pixels.
struct TextEditorLayout {
  int left = 0, top = 0, width = 0, height = 0;
  platform::FontRequest font;  // height already in view pixels
  platform::ColorValue color = 0;
  platform::ColorValue background = 0xFFFFFF;
};

class ObjectEditor {
 public:
  explicit ObjectEditor(VectorView& view);
  ObjectEditor(const ObjectEditor&) = delete;
  ObjectEditor& operator=(const ObjectEditor&) = delete;

  // On: a press on an unselected object selects it at once (and may drag
  // it); off: selection waits for the release.
  bool SelectOnMouseDown = true;

  // ---- the mouse and the keys, all positions in view pixels
  void MouseDown(MouseButton button, const PointerInput& input);
  void MouseMove(const PointerInput& input);
  void MouseUp(MouseButton button, const PointerInput& input);
  void DoubleClick(MouseButton button, const PointerInput& input);
  // Keys that reach the view itself; true when the editor used the key.
  bool KeyDown(EditorKey key);
  // Keys typed into the in-place edit control; true when used.
  bool EditorKeyDown(EditorKey key);
  CursorKind CursorAt(const PointerInput& input);

  // ---- hit testing and grips
  // Picture coordinates; applies ObjectHitDistance.
  ObjectHit FindObjectAt(double x, double y, bool selectableOnly);
  // The grip a press at view (x, y) would take; `hobj` receives its object.
  int GripAt(int x, int y, int* hobj = nullptr);
  int DragGrip() const { return grip_; }
  // A grip is held, or a new object is being drawn.
  bool Dragging() const { return grip_ != kGripNone || creating_ != okNone; }
  // Half the side of a grip in view pixels.
  int GripHalfSize() const;
  // Grips of the selected objects over a repaint of the view.
  void DrawGrips(image::ImageBuffer& backBuffer);

  // ---- in-place text editing
  bool Editing() const;
  bool BeginTextEdit(int hobj);
  // The control's text changed (typed by the user).
  void SetEditText(const std::string& text);
  const std::string& EditText() const { return editText_; }
  TextEditorLayout EditorLayout() const;
  // Ends editing: the control's text goes into the object.
  void EndTextEdit();
  // Escape: back to the text editing started with, then end.
  void CancelTextEdit();

  // The fast-drag state is left once the mouse rests; the widget's timer
  // calls this so a paused drag shows the object in full quality.
  void SettleDrag();

  // Width of `text` in view pixels in the edit control's font; the widget
  // measures with its own font, the default with the platform's.
  std::function<int(const platform::FontRequest& font, const std::string& text)> MeasureText;

  // A grip's code and its centre in view pixels.
  struct GripPoint {
    int code, x, y;
  };

  // ---- events
  std::function<void(int hobj)> OnUserSelectObject;
  std::function<void(int hobj)> OnUserDeselectObject;
  std::function<void(int hobj, int grip, int offsetX, int offsetY)> OnObjectMoveResize;
  std::function<void(int hobj)> OnObjectClick;
  std::function<void(int hobj)> OnObjectDblClick;
  std::function<void()> OnActivateTextEdit;
  std::function<void()> OnDeactivateTextEdit;
  std::function<void(EditorKey key)> OnTextKeyDown;
  // A press, drag and release of a creation mode made this object.
  std::function<void(int hobj)> OnNewObject;

 private:
  struct Box {
    int left, top, right, bottom;
  };
  bool Active();
  double ToPictureX(int vx) const;
  double ToPictureY(int vy) const;
  bool MeetsVisibleArea(const ObjectRecord& record) const;
  std::vector<GripPoint> GripPoints(const ObjectRecord& record) const;
  int GripOf(const ObjectRecord& record, int x, int y);
  void ClickSelect(const PointerInput& input, bool fromPress);
  void MakeOnlySelected(int hobj);
  PointerInput Snapped(const PointerInput& input) const;
  void ApplyStep(int hobj, ObjectRecord& record, int stepX, int stepY, bool keepAspect);
  void ApplyGrip(int hobj, ObjectRecord& record, int stepX, int stepY, bool keepAspect);
  void BeginCreation(ObjectKind kind, const PointerInput& input);
  void DragCreation(const PointerInput& input);
  void EndCreation();
  // What every press starts with: the undo snapshot and where it was.
  void BeginPress(const PointerInput& input);
  int TextWidth(const std::string& text) const;
  void Repaint();

  VectorView& view_;
  int grip_ = kGripNone;
  bool pressed_ = false;
  bool moved_ = false;
  bool pendingClick_ = false;
  bool changed_ = false;        // this press has changed an object
  bool pressSnapshot_ = false;  // an undo snapshot was saved at the press
  ObjectKind creating_ = okNone;
  int created_ = kNoObject;
  int pressX_ = 0, pressY_ = 0;
  int appliedX_ = 0, appliedY_ = 0;
  std::vector<std::pair<int, Box>> startBoxes_;
  std::string editText_;
  std::string originalText_;
  bool editSnapshot_ = false;  // an undo snapshot was saved when editing began
  bool ending_ = false;
};

}  // namespace lumastamp::marking

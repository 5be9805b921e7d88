// The vector object layer's data: object records, the template new objects
// are copied from, the store addressed by handles, the drawing list and the
// selection list.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/colors.h"
#include "platform/draw_canvas.h"

namespace lumastamp::marking {

using platform::ColorValue;

enum ObjectKind : std::uint8_t {
  okNone = 0, okLine = 1, okBox = 2, okEllipse = 3, okArc = 4, okBitmap = 5, okText = 6, okRuler = 7,
  okPolyline = 8, okAngle = 9, okMemo = 10, okLabelLine = 11, okCustom = 12,
};

// Handles that do not index the store.
inline constexpr int kTemplateHandle = -1;
inline constexpr int kLastAddedHandle = -2;
inline constexpr int kNoObject = -3;

// An x of kUnsetPoint marks an okAngle point not placed yet.
inline constexpr int kUnsetPoint = -1000000;

struct AnglePoint {
  int x = kUnsetPoint, y = 0;
  bool IsSet() const { return x != kUnsetPoint; }
};

// Where an undo snapshot of the object layer goes.
enum ObjectUndoMode : std::uint8_t { umSeparated, umShared };

// Bits of ObjFlags.
inline constexpr std::uint8_t kFlagSelectable = 1, kFlagMovable = 2, kFlagResizable = 4, kFlagVisible = 8;
// Bit of ObjectInteraction that lets the mouse select and edit objects.
inline constexpr std::uint32_t kInteractionSelectObjects = 0x80;

// The 60-byte logical font an object keeps.
struct FontDescription {
  std::int32_t height = 0;  // < 0 character height, > 0 cell height, 0 = follow the box
  std::int32_t width = 0;
  std::int32_t escapement = 0;  // tenths of a degree
  std::int32_t orientation = 0;
  std::int32_t weight = 400;
  std::uint8_t italic = 0, underline = 0, strikeOut = 0, charSet = 1;
  std::uint8_t outPrecision = 0, clipPrecision = 0, quality = 0, pitchAndFamily = 0;
  std::array<char, 32> faceName{};

  std::string FaceName() const;
  void SetFaceName(const std::string& name);  // cut to 31 bytes
};
static_assert(sizeof(FontDescription) == 60);

struct SoftShadowSettings {
  bool Enabled = false;
  double Radius = 3.0;
  int OffsetX = 0;
  int OffsetY = 0;
  int Intensity = 100;
  ColorValue ShadowColor = 0;  // 0x00BBGGRR
};

struct ObjectRecord {
  int left = 0, top = 0, right = 63, bottom = 63;
  ObjectKind kind = okNone;
  int transparency = 255;
  std::uint8_t keepAspect = 0;
  ColorValue penColor = 0xFFFFFF;
  platform::PenStyle penStyle = platform::PenStyle::Solid;
  int penWidth = 1;
  ColorValue brushColor = 0xFFFFFF;
  platform::BrushStyle brushStyle = platform::BrushStyle::Clear;
  bool backgroundCopy = false;
  std::optional<std::string> text;  // UTF-8
  std::optional<FontDescription> font;
  std::uint8_t textQuality = 0;
  std::uint8_t textAlign = 0;
  std::uint8_t textAutoSize = 0;
  std::uint8_t textEditable = 1;
  std::vector<std::pair<double, double>> pathPoints;  // relative to the box, 0..1
  int pathCharAngle = -10;
  std::string labelText;
  std::uint8_t flags = kFlagSelectable | kFlagMovable | kFlagResizable | kFlagVisible;
  std::vector<std::pair<int, int>> polyline;
  std::array<AnglePoint, 3> anglePoints{};  // okAngle: the vertex is the middle one
  // What the last drawing touched, in target pixels.
  int drawnLeft = 2000000000, drawnTop = 2000000000, drawnRight = -2000000000, drawnBottom = -2000000000;
  int drawnPenWidth = 1;
  SoftShadowSettings softShadow;
  std::vector<std::uint8_t> userData;

  int Width() const { return right - left + 1; }
  int Height() const { return bottom - top + 1; }
  bool IsLineLike() const { return kind == okLine || kind == okRuler || kind == okLabelLine; }
};

// The store, the lists and the property operations of one object layer.
class ObjectStore {
 public:
  ObjectStore();

  // Record a handle names (-1 template, -2 last added), null when none.
  ObjectRecord* Find(int hobj);
  const ObjectRecord* Find(int hobj) const;

  int AddObject();
  void DeleteObject(int hobj);
  void DeleteAllObjects();
  int ObjectsCount() const { return int(drawing_.size()); }
  int SelectedObjectsCount() const { return int(selection_.size()); }
  int ObjectAt(int index) const;
  void SelectObject(int hobj, bool notify = false);
  bool IsSelected(int hobj) const;
  void DeselectObject(int hobj);
  void DeselectAllObjects();
  const std::vector<int>& DrawingList() const { return drawing_; }
  const std::vector<int>& SelectionList() const { return selection_; }

  // Property operations: each changes the record named by `hobj` and asks
  // for a repaint unless it is the template.
  void ObjKind(int hobj, ObjectKind kind);
  void ObjLeft(int hobj, int x);
  void ObjTop(int hobj, int y);
  void ObjWidth(int hobj, int w);
  void ObjHeight(int hobj, int h);
  void ObjPenColor(int hobj, ColorValue color);
  void ObjPenStyle(int hobj, platform::PenStyle style);
  void ObjPenWidth(int hobj, int width);
  void ObjBrushColor(int hobj, ColorValue color);
  void ObjBrushStyle(int hobj, platform::BrushStyle style);
  void ObjTransparency(int hobj, int value);
  void ObjFont(int hobj, const FontDescription& font, ColorValue color);
  void ObjText(int hobj, const std::string& text);
  void ObjTextAutoSize(int hobj, bool on);
  void ObjTextQuality(int hobj, std::uint8_t quality);
  SoftShadowSettings* ObjSoftShadow(int hobj);

  // ---- undo of the object layer
  // On: deleting objects and every mouse edit first save a snapshot.
  bool ObjAutoUndo = false;
  // Snapshots kept; 0 keeps none.
  int ObjUndoLimit = 1;
  // umShared hands snapshots to the image processing component, which
  // keeps no undo list: in that mode nothing is saved.
  ObjectUndoMode ObjUndoMode = umSeparated;
  // Saves the objects and the drawing order (not the selection); false when
  // the limit or the mode keeps nothing.
  bool SaveUndoSnapshot();
  // Drops the latest snapshot: the edit it was saved for changed nothing.
  void DiscardUndoSnapshot();
  // Back to the latest snapshot, nothing selected; false when there is none.
  bool Undo();
  int UndoCount() const { return int(undo_.size()); }
  // Every saved snapshot gets the next number: a caller that keeps more
  // beside a snapshot (the picture under it) knows it by this. 0: none.
  std::uint64_t LatestUndoSerial() const { return undo_.empty() ? 0 : undo_.back().serial; }
  std::uint64_t OldestUndoSerial() const { return undo_.empty() ? 0 : undo_.front().serial; }
  // A new picture: nothing before it can be brought back.
  void ClearUndo() {
    undo_.clear();
    trimmed_.clear();
  }

  // Notifications; the view connects them to its repaint and its events.
  std::function<void()> OnUpdate;
  std::function<void()> OnVectorialChanged;
  std::function<void()> OnSelectObject;
  // Called before a delete so in-place editing can end.
  std::function<void()> OnEndEditing;

 private:
  void Changed(int hobj);
  void Notify(const std::function<void()>& event) {
    if (event) event();
  }

  struct Snapshot {
    std::vector<std::optional<ObjectRecord>> records;
    std::vector<int> drawingOrder;
    std::uint64_t serial = 0;
  };
  void AutoSnapshot() {
    if (ObjAutoUndo) SaveUndoSnapshot();
  }

  ObjectRecord template_;
  std::vector<std::optional<ObjectRecord>> slots_;
  std::vector<int> drawing_;
  std::vector<int> selection_;
  std::deque<Snapshot> undo_;
  std::uint64_t nextSerial_ = 1;
  // What the last save pushed out past the limit, for a discard to put back.
  std::vector<Snapshot> trimmed_;
};

}  // namespace lumastamp::marking

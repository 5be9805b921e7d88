// Mouse and keyboard editing of the objects, driven as a widget would drive
// it: sequences of presses, moves and releases in view pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marking/object_editor.h"
#include "marking/vector_view.h"
#include "platform/fonts.h"
#include "marking_pictures.h"

namespace lumastamp::marking {
namespace {

using test::At;
using test::Rgb;
using test::Solid;

// The text box of every case: columns 100..199, rows 100..139.
constexpr int kL = 100, kT = 100, kR = 199, kB = 139;

enum class Act { Down, Move, Up, RightDown, DoubleClick };
struct Step {
  Act act;
  int x, y;
  bool shift = false, ctrl = false, alt = false;
};

struct Box {
  int left, top, right, bottom;
  friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "(" << b.left << ", " << b.top << ", " << b.right << ", " << b.bottom << ")";
}

class ObjectEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::StartFontSystem());
    auto picture = Solid(400, 300, Rgb{40, 40, 40});
    view_.TakePicture(*picture);
    view_.ObjectInteraction = kInteractionSelectObjects;
    view_.ObjectHitDistance = 32;
    text_ = AddText(kL, kT);
  }

  int AddText(int left, int top) {
    ObjectStore& o = view_.Objects();
    o.ObjKind(kTemplateHandle, okText);
    o.ObjLeft(kTemplateHandle, left);
    o.ObjTop(kTemplateHandle, top);
    o.ObjWidth(kTemplateHandle, kR - kL + 1);
    o.ObjHeight(kTemplateHandle, kB - kT + 1);
    o.ObjText(kTemplateHandle, "Lumastamp");
    o.ObjFont(kTemplateHandle, FontDescription{}, 0xFFFFFF);  // height 0: the text follows the box
    o.ObjPenStyle(kTemplateHandle, platform::PenStyle::Clear);
    return o.AddObject();
  }

  void Run(const std::vector<Step>& steps) {
    ObjectEditor& editor = view_.Editor();
    for (const Step& s : steps) {
      const PointerInput input{s.x, s.y, s.shift, s.ctrl, s.alt};
      switch (s.act) {
        case Act::Down: editor.MouseDown(MouseButton::Left, input); break;
        case Act::RightDown: editor.MouseDown(MouseButton::Right, input); break;
        case Act::Move: editor.MouseMove(input); break;
        case Act::Up: editor.MouseUp(MouseButton::Left, input); break;
        case Act::DoubleClick: editor.DoubleClick(MouseButton::Left, input); break;
      }
    }
  }

  Box BoxOf(int hobj) {
    const ObjectRecord* r = view_.Objects().Find(hobj);
    return {r->left, r->top, r->right, r->bottom};
  }

  VectorView view_;
  int text_ = -1;
};

struct DragCase {
  const char* name;
  double zoom;
  bool preselect;
  std::vector<Step> steps;
  Box expected;
  bool selectedAfter;
};

TEST_F(ObjectEditorTest, MouseSequencesGiveTheExpectedBoxAndSelection) {
  const DragCase cases[] = {
      {"click selects", 1, false, {{Act::Down, 150, 120}, {Act::Up, 150, 120}}, {kL, kT, kR, kB}, true},
      {"click 40 px away clears", 1, true, {{Act::Down, 150, 180}, {Act::Up, 150, 180}}, {kL, kT, kR, kB}, false},
      {"click 20 px away selects", 1, false, {{Act::Down, 150, 160}, {Act::Up, 150, 160}}, {kL, kT, kR, kB}, true},
      {"body drag moves an unselected object at once",
       1, false, {{Act::Down, 150, 120}, {Act::Move, 140, 122}, {Act::Move, 130, 125}, {Act::Up, 130, 125}},
       {kL - 20, kT + 5, kR - 20, kB + 5}, true},
      {"grip 2 by (+20, +10)", 1, true, {{Act::Down, kR, kB}, {Act::Move, kR + 20, kB + 10}, {Act::Up, kR + 20, kB + 10}},
       {kL, kT, kR + 20, kB + 10}, true},
      {"grip 2 at 200 % moves half as far", 2, true,
       {{Act::Down, 2 * kR, 2 * kB}, {Act::Move, 2 * kR + 20, 2 * kB + 10}, {Act::Up, 2 * kR + 20, 2 * kB + 10}},
       {kL, kT, kR + 10, kB + 5}, true},
      {"moving off the picture is not refused", 1, true, {{Act::Down, 150, 120}, {Act::Move, -350, 120}, {Act::Up, -350, 120}},
       {kL - 500, kT, kR - 500, kB}, true},
      {"grip 1 past grip 2 is normalised", 1, true, {{Act::Down, kL, kT}, {Act::Move, 260, 170}, {Act::Up, 260, 170}},
       {kR, kB, 260, 170}, true},
      {"right side grip changes only the right edge", 1, true,
       {{Act::Down, kR, (kT + kB) / 2}, {Act::Move, kR + 30, 150}, {Act::Up, kR + 30, 150}}, {kL, kT, kR + 30, kB}, true},
      {"top grip changes only the top", 1, true, {{Act::Down, (kL + kR) / 2, kT}, {Act::Move, 10, kT - 15}, {Act::Up, 10, kT - 15}},
       {kL, kT - 15, kR, kB}, true},
      {"grip 4 takes right and top", 1, true, {{Act::Down, kR, kT}, {Act::Move, kR + 5, kT + 7}, {Act::Up, kR + 5, kT + 7}},
       {kL, kT + 7, kR + 5, kB}, true},
      {"Alt keeps the aspect on grip 2", 1, true,
       {{Act::Down, kR, kB}, {Act::Move, kR + 100, kB, false, false, true}, {Act::Up, kR + 100, kB}},
       {kL, kT, kR + 100, 178}, true},  // 100 + 199 x 39 / 99 rounded
      {"right button does nothing", 1, false, {{Act::RightDown, 150, 120}, {Act::Up, 150, 120}}, {kL, kT, kR, kB}, false},
      {"Shift-click deselects a selected object", 1, true,
       {{Act::Down, 150, 120, true}, {Act::Up, 150, 120, true}}, {kL, kT, kR, kB}, false},
      {"Shift-click away keeps the selection", 1, true, {{Act::Down, 350, 280, true}, {Act::Up, 350, 280, true}},
       {kL, kT, kR, kB}, true},
  };
  for (const DragCase& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRecord* r = view_.Objects().Find(text_);
    r->left = kL, r->top = kT, r->right = kR, r->bottom = kB;
    view_.Objects().DeselectAllObjects();
    if (c.preselect) view_.Objects().SelectObject(text_);
    view_.SetZoom(c.zoom);
    Run(c.steps);
    EXPECT_EQ(BoxOf(text_), c.expected);
    EXPECT_EQ(view_.Objects().IsSelected(text_), c.selectedAfter);
    EXPECT_FALSE(view_.Editor().Dragging());
  }
}

TEST_F(ObjectEditorTest, ObjectFlagsAndCentreGripLimitTheDrag) {
  ObjectRecord* r = view_.Objects().Find(text_);
  view_.Objects().SelectObject(text_);
  // Not resizable: every grip moves the object instead.
  r->flags = kFlagSelectable | kFlagMovable | kFlagVisible;
  Run({{Act::Down, kR, kB}, {Act::Move, kR + 20, kB + 10}, {Act::Up, kR + 20, kB + 10}});
  EXPECT_EQ(BoxOf(text_), (Box{kL + 20, kT + 10, kR + 20, kB + 10}));
  // Neither movable nor resizable: nothing moves.
  r->flags = kFlagSelectable | kFlagVisible;
  Run({{Act::Down, 150, 120}, {Act::Move, 170, 130}, {Act::Up, 170, 130}});
  EXPECT_EQ(BoxOf(text_), (Box{kL + 20, kT + 10, kR + 20, kB + 10}));

  // With the centre grip on, only the centre starts a move.
  r->flags = kFlagSelectable | kFlagMovable | kFlagResizable | kFlagVisible;
  r->left = kL, r->top = kT, r->right = kR, r->bottom = kB;
  view_.ObjCenterGrip = true;
  Run({{Act::Down, 110, 110}, {Act::Move, 130, 130}, {Act::Up, 130, 130}});
  EXPECT_EQ(BoxOf(text_), (Box{kL, kT, kR, kB}));
  const int cx = (kL + kR) / 2, cy = (kT + kB) / 2;
  Run({{Act::Down, cx, cy}, {Act::Move, cx + 10, cy - 10}, {Act::Up, cx + 10, cy - 10}});
  EXPECT_EQ(BoxOf(text_), (Box{kL + 10, kT - 10, kR + 10, kB - 10}));
}

TEST_F(ObjectEditorTest, TopmostObjectWinsAndHiddenOnesAreNeverHit) {
  const int upper = AddText(kL + 50, kT);
  Run({{Act::Down, 170, 120}, {Act::Up, 170, 120}});
  EXPECT_TRUE(view_.Objects().IsSelected(upper));
  EXPECT_FALSE(view_.Objects().IsSelected(text_));

  view_.Objects().Find(upper)->flags &= std::uint8_t(~kFlagVisible);
  Run({{Act::Down, 170, 120}, {Act::Up, 170, 120}});
  EXPECT_TRUE(view_.Objects().IsSelected(text_));
  EXPECT_FALSE(view_.Objects().IsSelected(upper));
  // A view that shows only the top-left corner hides the object.
  view_.Mapping().clientWidth = 50;
  view_.Mapping().clientHeight = 50;
  EXPECT_EQ(view_.Editor().FindObjectAt(150, 120, true).hobj, kNoObject);
}

TEST_F(ObjectEditorTest, EventsOfASelectionAndADrag) {
  ObjectEditor& editor = view_.Editor();
  std::vector<std::string> log;
  editor.OnUserSelectObject = [&](int h) { log.push_back("select " + std::to_string(h)); };
  editor.OnUserDeselectObject = [&](int h) { log.push_back("deselect " + std::to_string(h)); };
  editor.OnObjectMoveResize = [&](int h, int grip, int dx, int dy) {
    log.push_back("move " + std::to_string(h) + " grip " + std::to_string(grip) + " " + std::to_string(dx) + "," +
                  std::to_string(dy));
  };
  editor.OnObjectClick = [&](int h) { log.push_back("click " + std::to_string(h)); };
  view_.OnVectorialChanged = [&] { log.push_back("changed"); };

  Run({{Act::Down, 150, 120}, {Act::Move, 153, 121}, {Act::Move, 160, 121}, {Act::Up, 160, 121}});
  Run({{Act::Down, 160, 121, true}, {Act::Up, 160, 121, true}});
  const std::vector<std::string> expected = {
      "select 0",  "changed", "move 0 grip 3 3,1", "move 0 grip 3 7,0", "changed", "click 0",
      "deselect 0", "click 0"};
  EXPECT_EQ(log, expected);
}

TEST_F(ObjectEditorTest, CursorFollowsTheGripUnderTheMouse) {
  view_.Objects().SelectObject(text_);
  const int midX = (kL + kR) / 2, midY = (kT + kB) / 2;
  const struct {
    int x, y;
    CursorKind cursor;
  } cases[] = {
      {kL, kT, CursorKind::SizeNWSE},     {kR + 3, kB + 3, CursorKind::SizeNWSE}, {kR, kT, CursorKind::SizeNESW},
      {kL - 4, kB, CursorKind::SizeNESW}, {kL, midY, CursorKind::SizeWE},         {kR, midY, CursorKind::SizeWE},
      {midX, kT, CursorKind::SizeNS},     {midX, kB, CursorKind::SizeNS},         {150, 115, CursorKind::Move},
      {300, 250, CursorKind::Default},    {kR + 6, kB + 6, CursorKind::Default},
  };
  for (const auto& c : cases) EXPECT_EQ(view_.Editor().CursorAt({c.x, c.y}), c.cursor) << c.x << "," << c.y;

  // An unselected object under the mouse offers a move; outside the object
  // mode the mouse never offers anything.
  view_.Objects().DeselectAllObjects();
  EXPECT_EQ(view_.Editor().CursorAt({150, 115}), CursorKind::Move);
  view_.ObjectInteraction = 0;
  EXPECT_EQ(view_.Editor().CursorAt({150, 115}), CursorKind::Default);
  Run({{Act::Down, 150, 115}, {Act::Up, 150, 115}});
  EXPECT_EQ(view_.Objects().SelectedObjectsCount(), 0);
}

TEST_F(ObjectEditorTest, LineEndsSnapWithCtrl) {
  ObjectRecord* line = view_.Objects().Find(text_);
  line->kind = okLine;
  line->left = 100, line->top = 100, line->right = 200, line->bottom = 110;
  view_.Objects().SelectObject(text_);
  EXPECT_EQ(view_.Editor().GripAt(150, 100), kGripNone);  // lines have their two ends only
  Run({{Act::Down, 200, 110}, {Act::Move, 210, 250, false, true}, {Act::Up, 210, 250}});
  EXPECT_EQ(BoxOf(text_), (Box{100, 100, 100, 250}));  // onto the vertical
  Run({{Act::Down, 100, 250}, {Act::Move, 240, 230, false, true}, {Act::Up, 240, 230}});
  EXPECT_EQ(BoxOf(text_), (Box{100, 100, 240, 240}));  // onto the diagonal
  Run({{Act::Down, 240, 240}, {Act::Move, 300, 140, false, true}, {Act::Up, 300, 140}});
  EXPECT_EQ(BoxOf(text_), (Box{100, 100, 300, 100}));  // onto the horizontal
}

TEST_F(ObjectEditorTest, DoubleClickEditsTheTextInPlace) {
  ObjectEditor& editor = view_.Editor();
  int activated = 0, deactivated = 0;
  editor.OnActivateTextEdit = [&] { ++activated; };
  editor.OnDeactivateTextEdit = [&] { ++deactivated; };
  const int other = AddText(10, 200);
  view_.Objects().SelectObject(other);
  view_.SetZoom(2.0);
  view_.Mapping().scrollX = 20;

  Run({{Act::Down, 300, 240}, {Act::Up, 300, 240}, {Act::DoubleClick, 300, 240}});
  ASSERT_TRUE(editor.Editing());
  EXPECT_EQ(view_.EditingHandle(), text_);
  EXPECT_EQ(view_.Objects().SelectionList(), std::vector<int>{text_});
  EXPECT_EQ(activated, 1);
  const TextEditorLayout layout = editor.EditorLayout();
  EXPECT_EQ(layout.left, 2 * kL - 20);
  EXPECT_EQ(layout.top, 2 * kT);
  EXPECT_EQ(layout.width, 2 * (kR - kL));
  EXPECT_EQ(layout.font.height, 2 * (kB - kT));  // height 0 follows the box

  editor.SetEditText("Orvanta");
  EXPECT_EQ(view_.Objects().Find(text_)->text, "Lumastamp");  // not before editing ends
  EXPECT_TRUE(editor.EditorKeyDown(EditorKey::Enter));
  EXPECT_FALSE(editor.Editing());
  EXPECT_EQ(view_.Objects().Find(text_)->text, "Orvanta");
  EXPECT_EQ(deactivated, 1);

  // Escape gives back the text editing started with.
  ASSERT_TRUE(editor.KeyDown(EditorKey::F2));
  editor.SetEditText("typo");
  EXPECT_TRUE(editor.EditorKeyDown(EditorKey::Escape));
  EXPECT_EQ(view_.Objects().Find(text_)->text, "Orvanta");

  // A press anywhere in the view keeps what was typed.
  ASSERT_TRUE(editor.KeyDown(EditorKey::F2));
  editor.SetEditText("kept");
  Run({{Act::Down, 5, 5}, {Act::Up, 5, 5}});
  EXPECT_FALSE(editor.Editing());
  EXPECT_EQ(view_.Objects().Find(text_)->text, "kept");
  EXPECT_EQ(deactivated, 3);
}

TEST_F(ObjectEditorTest, EditingStartsOnlyWhereItMay) {
  ObjectEditor& editor = view_.Editor();
  EXPECT_FALSE(editor.KeyDown(EditorKey::F2));  // no selection
  EXPECT_FALSE(editor.Editing());
  view_.Objects().Find(text_)->textEditable = 0;
  Run({{Act::DoubleClick, 150, 120}});
  EXPECT_FALSE(editor.Editing());
  view_.Objects().Find(text_)->textEditable = 1;
  Run({{Act::DoubleClick, 150, 150}});  // near the object, not on it
  EXPECT_FALSE(editor.Editing());
  view_.Objects().Find(text_)->kind = okBox;
  ASSERT_TRUE(view_.Objects().IsSelected(text_));
  EXPECT_FALSE(editor.KeyDown(EditorKey::F2));
}

TEST_F(ObjectEditorTest, AutoSizeFollowsTheTypedText) {
  ObjectEditor& editor = view_.Editor();
  editor.MeasureText = [](const platform::FontRequest&, const std::string& text) { return 10 * int(text.size()); };
  view_.Objects().Find(text_)->textAutoSize = 1;
  view_.SetZoom(0.5);
  view_.Objects().SelectObject(text_);
  ASSERT_TRUE(editor.KeyDown(EditorKey::F2));
  editor.SetEditText("abcd");
  EXPECT_EQ(view_.Objects().Find(text_)->right, kL + 100);  // (40 + 10) / 0.5
  editor.EndTextEdit();
  EXPECT_EQ(view_.Objects().Find(text_)->right, kL + 80);
}

TEST_F(ObjectEditorTest, DeletingTheEditedObjectEndsEditing) {
  ObjectEditor& editor = view_.Editor();
  int deactivated = 0;
  editor.OnDeactivateTextEdit = [&] { ++deactivated; };
  view_.Objects().SelectObject(text_);
  ASSERT_TRUE(editor.KeyDown(EditorKey::F2));
  view_.Objects().DeleteObject(text_);
  EXPECT_FALSE(editor.Editing());
  EXPECT_EQ(deactivated, 1);
  EXPECT_EQ(view_.Objects().ObjectsCount(), 0);
}

TEST_F(ObjectEditorTest, SettingTheInteractionKeepsOneMode) {
  const struct {
    std::uint32_t before, requested, stored;
  } cases[] = {
      {0, 0x80, 0x80},          {0, 0x80 | 0x40, 0x40},   {0x80, 0x80 | 0x100, 0x100},
      {0x80, 0x80 | 0x8000, 0x8080}, {0, 0x4000 | 0x8000 | 0x10000, 0x18000}, {0x80 | 0x40, 0x40, 0x40},
  };
  for (const auto& c : cases) {
    view_.ObjectInteraction = c.before;
    view_.SetObjectInteraction(c.requested);
    EXPECT_EQ(view_.ObjectInteraction, c.stored) << std::hex << c.before << " " << c.requested;
  }
  view_.ObjectInteraction = kInteractionSelectObjects;
  view_.Objects().SelectObject(text_);
  ASSERT_TRUE(view_.Editor().KeyDown(EditorKey::F2));
  view_.SetObjectInteraction(0);
  EXPECT_FALSE(view_.Editor().Editing());
}

TEST_F(ObjectEditorTest, GripsAreDrawnOverSelectedObjectsOnly) {
  view_.Mapping().clientWidth = 400;
  view_.Mapping().clientHeight = 300;
  view_.Objects().ObjText(text_, "");
  const Rgb grey{40, 40, 40};
  auto back = Solid(400, 300, grey);
  ASSERT_TRUE(view_.RenderForView(*back));
  EXPECT_EQ(At(*back, kR, kB), grey);
  view_.Objects().SelectObject(text_);
  back = Solid(400, 300, grey);
  ASSERT_TRUE(view_.RenderForView(*back));
  // The pale yellow fill at 180 of 255 over dark grey.
  const Rgb grip = At(*back, kR, kB);
  EXPECT_GT(grip.r, 170);
  EXPECT_GT(grip.g, 170);
  EXPECT_LT(grip.b, 160);
  EXPECT_EQ(At(*back, kR + 8, kB + 8), grey);
}

}  // namespace
}  // namespace lumastamp::marking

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

// Each value maps to one editor call in Run. Up always releases the left button.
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

// SetUp gives the view a 400 x 300 dark picture in object selection mode with a 32-pixel hit
// distance, then adds one text object covering kL..kR by kT..kB.
class ObjectEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::StartFontSystem());
    auto picture = Solid(400, 300, Rgb{40, 40, 40});
    view_.TakePicture(*picture);
    view_.ObjectInteraction = kInteractionSelectObjects;
    // A click 21 view pixels below the box still hits it, and one 41 below misses.
    view_.ObjectHitDistance = 32;
    text_ = AddText(kL, kT);
  }

  // The fields are written on the template, and AddObject creates the object from them. Width 100
  // and height 40 give the inclusive edges kR = 199 and kB = 139. The first handle is 0, as the
  // event log below shows.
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

  // Find must return an object: the handle has to exist.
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
  // Worked drags: the body drag ends 20 left and 5 down. At zoom 2 a view move of (20, 10) is (10,
  // 5) in the picture. A move to x -350 is not clamped. Dragging grip 1 to (260, 170) flips the
  // box, so the old bottom-right becomes left/top.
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
    // The box, selection and zoom are reset before each case, so cases do not depend on each
    // other.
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
  // The later-added object covers x 150..249, and it wins at (170, 120) over the older one below
  // it.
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

  // The press selects and reports a change. Each move reports its step from the previous mouse
  // position: (3, 1), then 153 to 160 gives (7, 0). The release reports a change and the click.
  // The shift-click on the selected object deselects it, then reports a click.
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
  // Grips are hit up to 3 pixels beyond a corner but not 6. Corners give diagonal cursors, edge
  // middles give straight ones, the body gives Move, and empty space gives Default.
  for (const auto& c : cases) EXPECT_EQ(view_.Editor().CursorAt({c.x, c.y}), c.cursor) << c.x << "," << c.y;

  // An unselected object under the mouse offers a move; outside the object
  // mode the mouse never offers anything.
  view_.Objects().DeselectAllObjects();
  EXPECT_EQ(view_.Editor().CursorAt({150, 115}), CursorKind::Move);
  // With interaction 0, nothing is offered, and a click selects nothing.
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
  // With Ctrl, the dragged end snaps relative to the other end at (100, 100). (210, 250) is mostly
  // vertical and snaps to x 100. (240, 230) snaps to the diagonal (240, 240). (300, 140) snaps to
  // y 100.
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

  // At zoom 2 with scrollX 20, view (300, 240) is picture (160, 120), inside the text box. The
  // click makes it the only selection, and the double click opens the editor.
  Run({{Act::Down, 300, 240}, {Act::Up, 300, 240}, {Act::DoubleClick, 300, 240}});
  ASSERT_TRUE(editor.Editing());
  EXPECT_EQ(view_.EditingHandle(), text_);
  EXPECT_EQ(view_.Objects().SelectionList(), std::vector<int>{text_});
  EXPECT_EQ(activated, 1);
  const TextEditorLayout layout = editor.EditorLayout();
  // The layout is in view pixels: 2 x 100 - 20 = 180 left, width 2 x 99, font height 2 x 39 since
  // height 0 follows the box.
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
  // Three ends in all: Enter, Escape, and the press in the view.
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
  // (150, 150) is 11 pixels below the box. That is within the hit distance, so it selects, but it
  // is not on the object, so editing does not start.
  Run({{Act::DoubleClick, 150, 150}});  // near the object, not on it
  EXPECT_FALSE(editor.Editing());
  view_.Objects().Find(text_)->kind = okBox;
  ASSERT_TRUE(view_.Objects().IsSelected(text_));
  EXPECT_FALSE(editor.KeyDown(EditorKey::F2));
}

TEST_F(ObjectEditorTest, AutoSizeFollowsTheTypedText) {
  ObjectEditor& editor = view_.Editor();
  // The stub measures 10 pixels per character, so "abcd" measures 40.
  editor.MeasureText = [](const platform::FontRequest&, const std::string& text) { return 10 * int(text.size()); };
  view_.Objects().Find(text_)->textAutoSize = 1;
  view_.SetZoom(0.5);
  view_.Objects().SelectObject(text_);
  ASSERT_TRUE(editor.KeyDown(EditorKey::F2));
  editor.SetEditText("abcd");
  EXPECT_EQ(view_.Objects().Find(text_)->right, kL + 100);  // (40 + 10) / 0.5
  editor.EndTextEdit();
  // When editing ends, the box fits the text alone: 40 / 0.5 = 80 picture pixels.
  EXPECT_EQ(view_.Objects().Find(text_)->right, kL + 80);
}

TEST_F(ObjectEditorTest, DeletingTheEditedObjectEndsEditing) {
  ObjectEditor& editor = view_.Editor();
  int deactivated = 0;
  editor.OnDeactivateTextEdit = [&] { ++deactivated; };
  view_.Objects().SelectObject(text_);
  ASSERT_TRUE(editor.KeyDown(EditorKey::F2));
  // Deleting the edited object ends editing and fires the deactivate handler once.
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
  // Leaving object mode ends any text editing.
  view_.SetObjectInteraction(0);
  EXPECT_FALSE(view_.Editor().Editing());
}

TEST_F(ObjectEditorTest, GripsAreDrawnOverSelectedObjectsOnly) {
  view_.Mapping().clientWidth = 400;
  view_.Mapping().clientHeight = 300;
  // The text is emptied, so only grips can change the pixels.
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
  // Eight pixels past the corner lies outside the default grip.
  EXPECT_EQ(At(*back, kR + 8, kB + 8), grey);
}

// An angle with its vertex at (150, 150) and arms to (100, 200) and (250, 200).
class AngleTest : public ObjectEditorTest {
 protected:
  void SetUp() override {
    ObjectEditorTest::SetUp();
    ObjectRecord* r = view_.Objects().Find(text_);
    r->kind = okAngle;
    // The middle entry is the vertex. The box bounds the three points.
    r->anglePoints = {AnglePoint{100, 200}, AnglePoint{150, 150}, AnglePoint{250, 200}};
    r->left = 100, r->top = 150, r->right = 250, r->bottom = 200;
    view_.Objects().SelectObject(text_);
  }
  std::vector<std::pair<int, int>> Points() {
    std::vector<std::pair<int, int>> points;
    for (const AnglePoint& p : view_.Objects().Find(text_)->anglePoints) points.push_back({p.x, p.y});
    return points;
  }
};

TEST_F(AngleTest, EachPointHasItsOwnGrip) {
  EXPECT_EQ(view_.Editor().GripAt(100, 200), 10);
  // (154, 146) is within the vertex grip's reach. (200, 175) is the midpoint of the second arm, so
  // it hits the body.
  EXPECT_EQ(view_.Editor().GripAt(154, 146), 11);
  EXPECT_EQ(view_.Editor().GripAt(250, 200), 12);
  EXPECT_EQ(view_.Editor().GripAt(250, 150), kGripNone);  // no corner grips
  EXPECT_EQ(view_.Editor().GripAt(200, 175), kGripBody);  // on the second arm

  Run({{Act::Down, 150, 150}, {Act::Move, 160, 130}, {Act::Up, 160, 130}});
  EXPECT_EQ(Points(), (std::vector<std::pair<int, int>>{{100, 200}, {160, 130}, {250, 200}}));
  // Moving the vertex by (10, -20) raises the box top to 130.
  EXPECT_EQ(BoxOf(text_), (Box{100, 130, 250, 200}));  // the box follows the points

  // (205, 165) is the midpoint of the moved arm (160, 130) to (250, 200). The body drag by (-5,
  // 10) shifts every point and the box.
  Run({{Act::Down, 205, 165}, {Act::Move, 200, 175}, {Act::Up, 200, 175}});  // on the moved second arm
  EXPECT_EQ(Points(), (std::vector<std::pair<int, int>>{{95, 210}, {155, 140}, {245, 210}}));
  EXPECT_EQ(BoxOf(text_), (Box{95, 140, 245, 210}));
}

TEST_F(AngleTest, UnsetPointsHaveNoGripAndStayUnset) {
  ObjectRecord* r = view_.Objects().Find(text_);
  r->anglePoints[2] = AnglePoint{};
  EXPECT_EQ(view_.Editor().GripAt(250, 200), kGripNone);
  // (125, 175) is the midpoint of the first arm. The drag moves the set points by 10 and leaves
  // the unset one unset.
  Run({{Act::Down, 125, 175}, {Act::Move, 135, 175}, {Act::Up, 135, 175}});
  EXPECT_EQ(r->anglePoints[0].x, 110);
  EXPECT_EQ(r->anglePoints[1].x, 160);
  EXPECT_FALSE(r->anglePoints[2].IsSet());
}

TEST_F(AngleTest, GripsAreDrawnAtThePoints) {
  view_.Mapping().clientWidth = 400;
  view_.Mapping().clientHeight = 300;
  const Rgb grey{40, 40, 40};
  auto back = Solid(400, 300, grey);
  ASSERT_TRUE(view_.RenderForView(*back));
  for (const auto& [x, y] : Points()) EXPECT_GT(At(*back, x, y).g, 170) << x << "," << y;
  EXPECT_EQ(At(*back, 250, 150), grey);  // where a box would have its corner
}

TEST_F(ObjectEditorTest, GripPictureSetsTheGripSize) {
  const Rgb red{220, 0, 0}, grey{40, 40, 40};
  // 9 wide, 15 high: grips reach 7 view pixels from their point.
  test::FillSolid(view_.ObjGripImage, 9, 15, red);
  view_.Objects().SelectObject(text_);
  EXPECT_EQ(view_.Editor().GripHalfSize(), 7);
  EXPECT_EQ(view_.Editor().GripAt(kR + 6, kB + 6), kGripBottomRight);
  EXPECT_EQ(view_.Editor().GripAt(kR + 7, kB), kGripNone);

  view_.Mapping().clientWidth = 400;
  view_.Mapping().clientHeight = 300;
  view_.Objects().ObjText(text_, "");
  auto back = Solid(400, 300, grey);
  ASSERT_TRUE(view_.RenderForView(*back));
  EXPECT_EQ(At(*back, kR + 4, kB + 7), red);  // the picture's corners around the grip point
  EXPECT_EQ(At(*back, kR - 4, kB - 7), red);
  EXPECT_EQ(At(*back, kR + 5, kB), grey);
  EXPECT_EQ(At(*back, kR, kB + 8), grey);
}

TEST_F(ObjectEditorTest, MouseEditsSaveAnUndoSnapshotOnlyWhenTheyChangeSomething) {
  ObjectStore& objects = view_.Objects();
  objects.SelectObject(text_);
  const std::vector<Step> drag = {{Act::Down, 150, 120}, {Act::Move, 160, 130}, {Act::Up, 160, 130}};
  Run(drag);
  // ObjAutoUndo is off, so even a real move saves nothing.
  EXPECT_EQ(objects.UndoCount(), 0);  // off by default

  objects.ObjAutoUndo = true;
  Run({{Act::Down, 150, 120}, {Act::Up, 150, 120}});
  // The press at (5, 5) hits nothing and clears the selection, so the drag moves nothing and saves
  // no snapshot.
  Run({{Act::Down, 5, 5}, {Act::Move, 50, 50}, {Act::Up, 50, 50}});  // drags nothing
  EXPECT_EQ(objects.UndoCount(), 0);
  objects.SelectObject(text_);
  Run({{Act::Down, 165, 130}, {Act::Move, 175, 140}, {Act::Up, 175, 140}});
  EXPECT_EQ(BoxOf(text_), (Box{kL + 20, kT + 20, kR + 20, kB + 20}));
  ASSERT_EQ(objects.UndoCount(), 1);
  // A click that changes nothing keeps the snapshot the drag saved.
  Run({{Act::Down, 5, 5}, {Act::Up, 5, 5}});
  ASSERT_EQ(objects.UndoCount(), 1);

  int changed = 0;
  view_.OnVectorialChanged = [&] { ++changed; };
  EXPECT_TRUE(objects.Undo());
  // Undo restores the box from before the second drag (+10), clears the selection, and fires one
  // change event. Only one snapshot exists, so a second Undo fails.
  EXPECT_EQ(BoxOf(text_), (Box{kL + 10, kT + 10, kR + 10, kB + 10}));
  EXPECT_EQ(objects.SelectedObjectsCount(), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_FALSE(objects.Undo());
}

TEST_F(ObjectEditorTest, UndoBringsDeletedObjectsBackWithinTheLimit) {
  ObjectStore& objects = view_.Objects();
  objects.ObjAutoUndo = true;
  const int second = AddText(10, 200);
  objects.DeleteObject(second);
  // Deleting a handle that does not exist saves no snapshot.
  objects.DeleteObject(42);  // no such object: nothing to save
  EXPECT_EQ(objects.UndoCount(), 1);
  EXPECT_TRUE(objects.Undo());
  EXPECT_EQ(objects.DrawingList(), (std::vector<int>{text_, second}));
  EXPECT_EQ(objects.Find(second)->left, 10);

  // The default limit keeps one snapshot; two keep the older state too.
  objects.ObjUndoLimit = 2;
  objects.DeleteObject(second);
  objects.DeleteAllObjects();
  EXPECT_EQ(objects.ObjectsCount(), 0);
  ASSERT_EQ(objects.UndoCount(), 2);
  EXPECT_TRUE(objects.Undo());
  EXPECT_EQ(objects.DrawingList(), std::vector<int>{text_});
  EXPECT_TRUE(objects.Undo());
  EXPECT_EQ(objects.ObjectsCount(), 2);
  // The handles come back as the snapshot had them, so the next new handle follows second.
  EXPECT_EQ(objects.AddObject(), second + 1);  // the handles are those of the snapshot

  const struct {
    int limit;
    ObjectUndoMode mode;
  } keepNothing[] = {{0, umSeparated}, {1, umShared}};
  for (const auto& c : keepNothing) {
    objects.ObjUndoLimit = c.limit;
    objects.ObjUndoMode = c.mode;
    objects.DeleteObject(text_);
    EXPECT_EQ(objects.UndoCount(), 0) << c.limit;
    EXPECT_FALSE(objects.Undo());
    text_ = AddText(kL, kT);
  }
}

TEST_F(ObjectEditorTest, CreationModesDrawNewObjectsFromTheTemplate) {
  const struct {
    std::uint32_t mode;
    ObjectKind kind;
    bool lineLike;
  } cases[] = {{0x04, okLine, true},  {0x08, okBox, false},    {0x10, okEllipse, false},   {0x40, okText, false},
               {0x1000, okMemo, false}, {0x200, okRuler, true}, {0x2000, okLabelLine, true}};
  ObjectStore& objects = view_.Objects();
  objects.ObjPenColor(kTemplateHandle, 0x123456);
  std::vector<int> created;
  view_.Editor().OnNewObject = [&](int h) { created.push_back(h); };
  view_.SetZoom(2.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    created.clear();
    view_.ObjectInteraction = c.mode;
    // A click alone makes nothing.
    Run({{Act::Down, 600, 500}, {Act::Up, 600, 500}});
    EXPECT_TRUE(created.empty());
    // Dragged up and to the left, at 200 %.
    Run({{Act::Down, 600, 500}, {Act::Move, 560, 480}});
    EXPECT_TRUE(view_.Editor().Dragging());
    Run({{Act::Move, 500, 400}, {Act::Up, 500, 400}});
    ASSERT_EQ(created.size(), 1u);
    const ObjectRecord* r = objects.Find(created[0]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->penColor, 0x123456u);
    const Box expected = c.lineLike ? Box{300, 250, 250, 200} : Box{250, 200, 300, 250};
    EXPECT_EQ(BoxOf(created[0]), expected);
    // Each new object becomes the only selection, replacing the one before it.
    EXPECT_EQ(objects.SelectionList(), created);
    if (c.kind == okText) {
      EXPECT_TRUE(r->text.has_value() && r->font.has_value());
    }
    EXPECT_FALSE(view_.Editor().Dragging());
  }
  // One object per case plus the fixture's text. A click alone adds nothing.
  EXPECT_EQ(objects.ObjectsCount(), 1 + int(std::size(cases)));
  EXPECT_EQ(CreationKind(kInteractionSelectObjects), okNone);
  EXPECT_EQ(CreationKind(0x800), okNone);  // angles are clicked, not dragged: not offered
}

TEST_F(ObjectEditorTest, UndoTakesBackACreatedObject) {
  ObjectStore& objects = view_.Objects();
  objects.ObjAutoUndo = true;
  view_.ObjectInteraction = 0x08;
  Run({{Act::Down, 300, 250}, {Act::Up, 300, 250}});
  // A click in creation mode creates nothing and saves no snapshot. The drag then creates a box,
  // and Undo removes it.
  EXPECT_EQ(objects.UndoCount(), 0);
  Run({{Act::Down, 300, 250}, {Act::Move, 350, 280}, {Act::Up, 350, 280}});
  EXPECT_EQ(objects.ObjectsCount(), 2);
  EXPECT_TRUE(objects.Undo());
  EXPECT_EQ(objects.DrawingList(), std::vector<int>{text_});
}

}  // namespace
}  // namespace lumastamp::marking

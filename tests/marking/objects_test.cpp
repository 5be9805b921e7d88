/*
 * Tests ObjectStore's handle allocation, geometry setters, template copying, text cleanup and
 * selection through its public calls. Handles count up from 0, and a deleted handle comes back
 * only when it held the highest slot. Lower deleted slots stay allocated but leave the drawing
 * list. The template handle holds settings that each AddObject copies.
 */
#include <gtest/gtest.h>

#include "marking/objects.h"

namespace lumastamp::marking {
namespace {

TEST(ObjectStore, HandlesAreReusedOnlyForTheLastSlot) {
  ObjectStore store;
  EXPECT_EQ(store.AddObject(), 0);
  EXPECT_EQ(store.AddObject(), 1);
  EXPECT_EQ(store.AddObject(), 2);
  store.DeleteObject(2);
  EXPECT_EQ(store.AddObject(), 2);
  store.DeleteObject(1);
  // Slot 1 is not the last, so it stays allocated and the next handle is 3, not 1.
  EXPECT_EQ(store.AddObject(), 3);
  EXPECT_EQ(store.ObjectsCount(), 3);
  EXPECT_EQ(store.DrawingList(), (std::vector<int>{0, 2, 3}));
  // A handle no longer in the drawing list leaves everything as it was.
  store.DeleteObject(1);
  EXPECT_EQ(store.ObjectsCount(), 3);
}

// Handles outside the drawing list: never allocated, or deleted before (a
// slot that is not the last stays allocated but dead).
TEST(ObjectStore, DeletingAHandleThatIsNotDrawnDoesNothing) {
  ObjectStore empty;
  int events = 0;
  empty.OnVectorialChanged = [&] { ++events; };
  empty.DeleteObject(0);
  // On an empty store kLastAddedHandle names no object, so this is a no-op as well.
  empty.DeleteObject(kLastAddedHandle);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(empty.AddObject(), 0);

  ObjectStore store;
  for (int i = 0; i < 3; ++i) store.AddObject();
  store.ObjText(1, "kept");
  store.DeleteObject(0);
  store.OnVectorialChanged = [&] { ++events; };
  for (const int handle : {0, 7, -3}) store.DeleteObject(handle);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(store.DrawingList(), (std::vector<int>{1, 2}));
  EXPECT_EQ(*store.Find(1)->text, "kept");
  // Slot 0 stays allocated though deleted, so numbering continues at 3.
  EXPECT_EQ(store.AddObject(), 3);
}

TEST(ObjectStore, MovingKeepsTheSizeAndResizingKeepsTheLeftEdge) {
  ObjectStore store;
  const int h = store.AddObject();
  store.ObjLeft(h, 10);
  store.ObjWidth(h, 50);
  // Right is inclusive: 10 + 50 - 1 = 59.
  ASSERT_EQ(store.Find(h)->right, 59);
  store.ObjLeft(h, 100);
  EXPECT_EQ(store.Find(h)->left, 100);
  // Moving the left edge by 90 shifts right by 90, so the width stays 50.
  EXPECT_EQ(store.Find(h)->right, 149);
  store.ObjWidth(h, 50);
  // Setting the width again recomputes right from the current left: 100 + 50 - 1 = 149.
  EXPECT_EQ(store.Find(h)->right, 149);
  store.ObjTop(h, 7);
  store.ObjHeight(h, 3);
  // The same rule applies vertically: 7 + 3 - 1 = 9.
  EXPECT_EQ(store.Find(h)->bottom, 9);
}

TEST(ObjectStore, TemplateChangesReachOnlyLaterObjects) {
  ObjectStore store;
  store.ObjKind(kTemplateHandle, okText);
  store.ObjSoftShadow(kTemplateHandle)->Enabled = true;
  const int first = store.AddObject();
  store.ObjPenColor(kTemplateHandle, 0x0000FF);
  const int second = store.AddObject();
  // The first object was copied before the pen change, so it keeps the template's earlier colour.
  EXPECT_EQ(store.Find(first)->penColor, 0xFFFFFFu);
  EXPECT_EQ(store.Find(second)->penColor, 0x0000FFu);
  // The copy owns its shadow settings.
  store.ObjSoftShadow(first)->Radius = 9;
  EXPECT_EQ(store.ObjSoftShadow(kTemplateHandle)->Radius, 3.0);
  // A copy of a text-kind template carries text and font values.
  EXPECT_TRUE(store.Find(first)->text.has_value());
  EXPECT_TRUE(store.Find(first)->font.has_value());
}

TEST(ObjectStore, TextDropsCarriageReturnsOnly) {
  ObjectStore store;
  const int h = store.AddObject();
  store.ObjText(h, "A\r\nB");
  // Only the CR goes; the LF line break stays.
  EXPECT_EQ(*store.Find(h)->text, "A\nB");
}

TEST(ObjectStore, SelectionLookupAndDeletingTheSelection) {
  ObjectStore store;
  for (int i = 0; i < 4; ++i) store.AddObject();
  // With nothing selected, an out-of-range index yields 0.
  EXPECT_EQ(store.ObjectAt(-1), 0);
  store.SelectObject(3);
  store.SelectObject(1);
  store.SelectObject(2);
  // Index 0 is the first handle selected, not the lowest handle.
  EXPECT_EQ(store.ObjectAt(0), 3);
  EXPECT_EQ(store.ObjectAt(store.SelectedObjectsCount()), 0);
  int events = 0;
  store.OnVectorialChanged = [&] { ++events; };
  while (store.SelectedObjectsCount() > 0) store.DeleteObject(store.ObjectAt(0));
  // Each pass deletes the first selected object, which also leaves the selection, so the loop
  // stops after three deletions and three events.
  EXPECT_EQ(store.ObjectsCount(), 1);
  EXPECT_EQ(store.DrawingList(), std::vector<int>{0});
  EXPECT_EQ(events, 3);
  store.DeselectObject(0);  // not selected: nothing happens
  EXPECT_EQ(store.SelectedObjectsCount(), 0);
}

TEST(ObjectStore, UnselectableObjectsStayOutOfTheSelection) {
  ObjectStore store;
  const int h = store.AddObject();
  // Visible but lacking kFlagSelectable, so SelectObject leaves the selection empty.
  store.Find(h)->flags = kFlagVisible;
  store.SelectObject(h);
  EXPECT_EQ(store.SelectedObjectsCount(), 0);
}

}  // namespace
}  // namespace lumastamp::marking

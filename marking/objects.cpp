/*
 * Implements the object layer's store, in which each record lives in an optional slot indexed by
 * its handle, the drawing list holds live handles in drawing order, and the selection list holds
 * the selected ones. AddObject copies the template into a new slot. The property setters find a
 * record, change one field and go through Changed, so only non-template records trigger OnUpdate.
 * Deletes first notify OnEndEditing and may save an undo snapshot when ObjAutoUndo is on. Undo
 * snapshots copy the slots and the drawing order into a deque capped at ObjUndoLimit, and trimmed_
 * keeps what the last save pushed out so DiscardUndoSnapshot can restore it.
 */
#include "marking/objects.h"

#include <algorithm>
#include <cstring>

namespace lumastamp::marking {

std::string FontDescription::FaceName() const {
  // strnlen stops at the first NUL or at the array's end, so a name filling all 32 bytes with no
  // terminator still gives at most 32 characters.
  return std::string(faceName.data(), strnlen(faceName.data(), faceName.size()));
}

void FontDescription::SetFaceName(const std::string& name) {
  faceName.fill('\0');
  // After the zero fill at most 31 bytes are copied, so the last byte stays NUL; a 40-byte name
  // keeps its first 31 bytes.
  std::memcpy(faceName.data(), name.data(), std::min(name.size(), faceName.size() - 1));
}

ObjectStore::ObjectStore() {
  FontDescription font;
  font.SetFaceName("Arial");
  font.height = -11;  // the platform's 8-point default
  template_.font = font;
}

ObjectRecord* ObjectStore::Find(int hobj) {
  // Reuses the const lookup so the handle rules live in one place.
  return const_cast<ObjectRecord*>(static_cast<const ObjectStore&>(*this).Find(hobj));
}

const ObjectRecord* ObjectStore::Find(int hobj) const {
  if (hobj == kTemplateHandle) return &template_;
  // On an empty store this gives -1, which the range check below rejects; the last slot can also
  // be an empty hole left by an earlier delete, giving null.
  if (hobj == kLastAddedHandle) hobj = int(slots_.size()) - 1;
  if (hobj < 0 || hobj >= int(slots_.size()) || !slots_[std::size_t(hobj)]) return nullptr;
  return &*slots_[std::size_t(hobj)];
}

void ObjectStore::Changed(int hobj) {
  // Edits to the template ask for no repaint.
  if (hobj != kTemplateHandle) Notify(OnUpdate);
}

int ObjectStore::AddObject() {
  ObjectRecord copy = template_;
  // Parts the copy must rebuild for itself rather than share.
  copy.userData.clear();
  // Text kinds start with an empty string when the template has none; kinds other than text kinds
  // and okMemo drop the template's text and path points.
  const bool textKind = copy.kind == okText || copy.kind == okLabelLine || copy.kind == okCustom;
  if (textKind && !copy.text) copy.text = std::string();
  if (!textKind && copy.kind != okMemo) {
    copy.text.reset();
    copy.pathPoints.clear();
  }
  if (copy.kind != okPolyline) copy.polyline.clear();
  // Box kinds are normalised, e.g. a template with left 50 and right 10 yields 10..50; line-like
  // kinds keep their end order.
  if (!copy.IsLineLike() && copy.kind != okPolyline) {
    if (copy.left > copy.right) std::swap(copy.left, copy.right);
    if (copy.top > copy.bottom) std::swap(copy.top, copy.bottom);
  }
  // The new handle is the next index, so holes left by deletes further down are never reused.
  const int handle = int(slots_.size());
  slots_.emplace_back(std::move(copy));
  drawing_.push_back(handle);
  Notify(OnUpdate);
  return handle;
}

void ObjectStore::DeleteObject(int hobj) {
  if (hobj == kLastAddedHandle) hobj = int(slots_.size()) - 1;
  // A handle that is not drawn (never allocated, or deleted before) names no
  // record to release: deleting it must leave the layer exactly as it is.
  const auto drawn = std::find(drawing_.begin(), drawing_.end(), hobj);
  if (drawn == drawing_.end()) return;
  Notify(OnEndEditing);
  AutoSnapshot();
  const auto selected = std::find(selection_.begin(), selection_.end(), hobj);
  if (selected != selection_.end()) {
    selection_.erase(selected);
    Notify(OnSelectObject);
  }
  slots_[std::size_t(hobj)].reset();
  drawing_.erase(std::find(drawing_.begin(), drawing_.end(), hobj));
  // Only the most recent slot is handed out again; handles of other live
  // objects must stay stable.
  if (hobj + 1 == int(slots_.size())) slots_.pop_back();
  Notify(OnVectorialChanged);
  Notify(OnUpdate);
}

void ObjectStore::DeleteAllObjects() {
  Notify(OnEndEditing);
  // An empty layer has nothing to bring back.
  if (!drawing_.empty()) AutoSnapshot();
  slots_.clear();
  drawing_.clear();
  selection_.clear();
  Notify(OnVectorialChanged);
  Notify(OnUpdate);
}

int ObjectStore::ObjectAt(int index) const {
  // An index out of range returns 0, which is also a real handle.
  if (index < 0 || index >= int(selection_.size())) return 0;
  return selection_[std::size_t(index)];
}

void ObjectStore::SelectObject(int hobj, bool notify) {
  if (hobj == kLastAddedHandle) hobj = int(slots_.size()) - 1;
  const ObjectRecord* record = Find(hobj);
  // Missing records, the template and records without kFlagSelectable are ignored silently.
  if (record == nullptr || hobj < 0 || (record->flags & kFlagSelectable) == 0) return;
  selection_.push_back(hobj);
  if (notify) Notify(OnSelectObject);
}

bool ObjectStore::IsSelected(int hobj) const {
  return std::find(selection_.begin(), selection_.end(), hobj) != selection_.end();
}

void ObjectStore::DeselectObject(int hobj) {
  const auto it = std::find(selection_.begin(), selection_.end(), hobj);
  if (it == selection_.end()) return;
  selection_.erase(it);
  Notify(OnSelectObject);
}

void ObjectStore::DeselectAllObjects() {
  selection_.clear();
  Notify(OnSelectObject);
}

void ObjectStore::ObjKind(int hobj, ObjectKind kind) {
  ObjectRecord* r = Find(hobj);
  if (r == nullptr) return;
  r->kind = kind;
  const bool textKind = kind == okText || kind == okLabelLine || kind == okCustom;
  if (textKind || kind == okRuler || kind == okAngle || kind == okMemo) {
    // Kinds that draw text get the template's font when they have none.
    if (!r->font) r->font = template_.font;
  }
  if (textKind && !r->text) r->text = std::string();
  Changed(hobj);
}

void ObjectStore::ObjLeft(int hobj, int x) {
  if (ObjectRecord* r = Find(hobj)) {
    // Moving keeps the width: left 10, right 20, ObjLeft(30) gives right 40.
    r->right += x - r->left;
    r->left = x;
    Changed(hobj);
  }
}

void ObjectStore::ObjTop(int hobj, int y) {
  if (ObjectRecord* r = Find(hobj)) {
    r->bottom += y - r->top;
    r->top = y;
    Changed(hobj);
  }
}

void ObjectStore::ObjWidth(int hobj, int w) {
  if (ObjectRecord* r = Find(hobj)) {
    // Bounds are inclusive: left 10 with w 5 gives right 14.
    r->right = r->left + w - 1;
    Changed(hobj);
  }
}

void ObjectStore::ObjHeight(int hobj, int h) {
  if (ObjectRecord* r = Find(hobj)) {
    r->bottom = r->top + h - 1;
    Changed(hobj);
  }
}

#define LS_SIMPLE_SETTER(Name, Type, field)            \
  void ObjectStore::Name(int hobj, Type value) {       \
    if (ObjectRecord* r = Find(hobj)) {                \
      r->field = value;                                \
      Changed(hobj);                                   \
    }                                                  \
  }

LS_SIMPLE_SETTER(ObjPenColor, ColorValue, penColor)
LS_SIMPLE_SETTER(ObjPenStyle, platform::PenStyle, penStyle)
LS_SIMPLE_SETTER(ObjBrushColor, ColorValue, brushColor)
LS_SIMPLE_SETTER(ObjBrushStyle, platform::BrushStyle, brushStyle)
LS_SIMPLE_SETTER(ObjTextQuality, std::uint8_t, textQuality)
#undef LS_SIMPLE_SETTER

void ObjectStore::ObjPenWidth(int hobj, int width) {
  if (ObjectRecord* r = Find(hobj)) {
    r->penWidth = std::max(width, 1);
    Changed(hobj);
  }
}

void ObjectStore::ObjTransparency(int hobj, int value) {
  if (ObjectRecord* r = Find(hobj)) {
    r->transparency = std::clamp(value, 0, 255);
    Changed(hobj);
  }
}

void ObjectStore::ObjFont(int hobj, const FontDescription& font, ColorValue color) {
  if (ObjectRecord* r = Find(hobj)) {
    r->font = font;
    r->penColor = color;
    Changed(hobj);
  }
}

void ObjectStore::ObjText(int hobj, const std::string& text) {
  if (ObjectRecord* r = Find(hobj)) {
    std::string stored;
    stored.reserve(text.size());
    // Dropping CR turns CRLF line ends into LF.
    for (const char c : text)
      if (c != '\r') stored += c;
    r->text = std::move(stored);
    Changed(hobj);
  }
}

void ObjectStore::ObjTextAutoSize(int hobj, bool on) {
  if (ObjectRecord* r = Find(hobj)) {
    r->textAutoSize = on ? 1 : 0;
    Changed(hobj);
  }
}

SoftShadowSettings* ObjectStore::ObjSoftShadow(int hobj) {
  ObjectRecord* r = Find(hobj);
  return r != nullptr ? &r->softShadow : nullptr;
}

bool ObjectStore::SaveUndoSnapshot() {
  if (ObjUndoMode != umSeparated || ObjUndoLimit <= 0) return false;
  undo_.push_back({slots_, drawing_, nextSerial_++});
  // Only what this save trims can be put back by a discard.
  trimmed_.clear();
  // With limit 1 and one snapshot kept, the push makes two and the older one moves to trimmed_.
  while (int(undo_.size()) > ObjUndoLimit) {
    trimmed_.push_back(std::move(undo_.front()));
    undo_.pop_front();
  }
  return true;
}

void ObjectStore::DiscardUndoSnapshot() {
  if (!undo_.empty()) undo_.pop_back();
  // The older snapshots the save made room for come back.
  for (auto it = trimmed_.rbegin(); it != trimmed_.rend(); ++it) undo_.push_front(std::move(*it));
  trimmed_.clear();
}

bool ObjectStore::Undo() {
  // After an undo, a discard can no longer bring back what an earlier save trimmed.
  trimmed_.clear();
  if (undo_.empty()) return false;
  Notify(OnEndEditing);
  slots_ = std::move(undo_.back().records);
  drawing_ = std::move(undo_.back().drawingOrder);
  undo_.pop_back();
  // Snapshots do not hold the selection, so it is emptied instead.
  selection_.clear();
  Notify(OnSelectObject);
  Notify(OnVectorialChanged);
  Notify(OnUpdate);
  return true;
}

}  // namespace lumastamp::marking

// The hourglass for the length of a scope (or of the object's life),
// restored however it ends. Work that goes on in the background while the
// window still answers shows the arrow with the hourglass instead.
#pragma once

#include <QApplication>

namespace lumastamp::window {

class BusyCursor {
 public:
  explicit BusyCursor(Qt::CursorShape shape = Qt::WaitCursor) { QApplication::setOverrideCursor(shape); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace lumastamp::window

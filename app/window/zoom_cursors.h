// The zoom mode's cursors: a magnifying glass with a plus or a minus,
// drawn here so the program carries no cursor files of its own.
#pragma once

#include <QCursor>
#include <QPixmap>

namespace lumastamp::window {

// The glass alone, for tests and for the cursors below.
QPixmap ZoomCursorPixmap(bool zoomIn);
QCursor ZoomInCursor();
QCursor ZoomOutCursor();

}  // namespace lumastamp::window

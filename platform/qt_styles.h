// The one mapping of the platform pen and brush styles onto Qt's, for every
// canvas in this folder. Private to platform/: only it sees Qt.
#pragma once

#include <Qt>

#include "platform/draw_canvas.h"

namespace lumastamp::platform {

Qt::PenStyle ToQtPenStyle(PenStyle style);

// The platform's forward diagonal runs from the upper left down to the lower
// right ("\"), its backward diagonal rises to the right ("/"), as Qt's
// FDiagPattern and BDiagPattern draw them.
Qt::BrushStyle ToQtBrushStyle(BrushStyle style);

}  // namespace lumastamp::platform

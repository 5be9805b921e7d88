/*
 * Maps the program's pen and brush styles onto Qt's. A style with no Qt counterpart, and any value
 * the switches do not name, falls through to a solid line or a solid fill.
 */
#include "platform/qt_styles.h"

namespace lumastamp::platform {

Qt::PenStyle ToQtPenStyle(PenStyle style) {
  switch (style) {
    case PenStyle::Dash: return Qt::DashLine;
    case PenStyle::Dot: return Qt::DotLine;
    case PenStyle::DashDot: return Qt::DashDotLine;
    case PenStyle::DashDotDot: return Qt::DashDotDotLine;
    case PenStyle::Clear: return Qt::NoPen;
    // InsideFrame gets no special treatment here and strokes like a plain solid line.
    case PenStyle::Solid:
    case PenStyle::InsideFrame: break;
  }
  return Qt::SolidLine;
}

Qt::BrushStyle ToQtBrushStyle(BrushStyle style) {
  switch (style) {
    case BrushStyle::Clear: return Qt::NoBrush;
    case BrushStyle::Horizontal: return Qt::HorPattern;
    case BrushStyle::Vertical: return Qt::VerPattern;
    case BrushStyle::FDiagonal: return Qt::FDiagPattern;
    case BrushStyle::BDiagonal: return Qt::BDiagPattern;
    case BrushStyle::Cross: return Qt::CrossPattern;
    case BrushStyle::DiagCross: return Qt::DiagCrossPattern;
    case BrushStyle::Solid: break;
  }
  return Qt::SolidPattern;
}

}  // namespace lumastamp::platform

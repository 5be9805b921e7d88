// The drawing surface the marking engine paints through: pens, brushes,
// outlines, fills and text on a PlatformBitmap. Free of Qt in its interface,
// so the layers above can draw without seeing the toolkit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/colors.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::platform {

enum class PenStyle : std::uint8_t { Solid, Dash, Dot, DashDot, DashDotDot, Clear, InsideFrame };
enum class BrushStyle : std::uint8_t { Solid, Clear, Horizontal, Vertical, FDiagonal, BDiagonal, Cross, DiagCross };

struct DrawPen {
  ColorValue color = 0;
  int alpha = 255;
  double width = 1.0;
  PenStyle style = PenStyle::Solid;
  bool miterJoin = false;
};

struct DrawBrush {
  ColorValue color = 0xFFFFFF;
  int alpha = 255;
  BrushStyle style = BrushStyle::Solid;
};

// How glyph edges are rasterised: the antialiased qualities smooth them,
// the others give hard 0/full-coverage edges.
enum class FontQuality : std::uint8_t { Default, Draft, Proof, NonAntialiased, Antialiased, ClearType, ClearTypeNatural };

struct FontRequest {
  std::string family;  // as the user named it; mapped to an installed face
  // Logical-font convention: negative = character (em) height in pixels,
  // positive = cell height (ascent + descent), 0 = the toolkit's default.
  int height = 0;
  int weight = 400;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  FontQuality quality = FontQuality::Antialiased;
};

struct TextExtent {
  int width = 0;
  int height = 0;  // cell height: ascent + descent
};

// Exclusive right and bottom, in the same coordinates as the drawing calls.
struct ClipRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

class DrawCanvas {
 public:
  // `renderer`: smooth shapes with the antialiased renderer when `smoothing`
  // is also set; without it every shape has hard edges, as a plain GDI-like
  // canvas would draw them. Text smoothing follows the font quality only.
  DrawCanvas(PlatformBitmap& bitmap, bool renderer, bool smoothing);
  ~DrawCanvas();
  DrawCanvas(const DrawCanvas&) = delete;
  DrawCanvas& operator=(const DrawCanvas&) = delete;

  // False when the bitmap cannot be painted on (null, or a format the
  // painter refuses).
  bool IsActive() const;

  // Device pixel that coordinate (0, 0) maps to is (-x, -y): lets a small
  // region bitmap stand in for a large picture.
  void SetOrigin(int x, int y);

  void SetPen(const DrawPen& pen);
  void SetBrush(const DrawBrush& brush);

  // GDI conventions: the outline of (left, top, right, bottom) covers
  // columns left .. right - 1 and rows top .. bottom - 1 for a 1-pixel pen.
  void Rectangle(int left, int top, int right, int bottom);
  void Ellipse(int left, int top, int right, int bottom);
  void Line(int x1, int y1, int x2, int y2);
  // Fills the inclusive rectangle with a colour, no pen, no blending.
  void FillRect(int left, int top, int right, int bottom, ColorValue color);

  // Selects a font; false when no font system is running (see fonts.h).
  bool SetFont(const FontRequest& font);
  TextExtent MeasureText(const std::string& utf8) const;
  // Draws text with the top-left of its first cell at (x, y), turned by
  // `angleTenths` tenths of a degree anticlockwise, in `color`, clipped to
  // `clip` (device pixels) when given. `opaqueCell` fills the text cell
  // with `cellColor` first, as a platform text output with a brush does.
  void TextOut(int x, int y, const std::string& utf8, ColorValue color, int angleTenths = 0,
               const ClipRect* clip = nullptr, bool opaqueCell = false, ColorValue cellColor = 0xFFFFFF);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The extent of `utf8` in `font` without a picture to draw on; false when
// no font system is running.
bool MeasureText(const FontRequest& font, const std::string& utf8, TextExtent& extent);

}  // namespace lumastamp::platform

// The drawing operations a metafile player needs beyond DrawCanvas: paths
// with fill rules, polylines, text with an anchor and an angle, and stretched
// pixel blocks, all in fractional device coordinates. Free of Qt in its
// interface, like DrawCanvas, whose pen and brush it reuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/colors.h"
#include "platform/draw_canvas.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::platform {

struct MetaPoint {
  double x = 0.0;
  double y = 0.0;
};

struct MetaRect {
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;
};

struct MetaFont {
  std::string family;
  // Device pixels; negative = character (em) height, positive = cell height.
  double height = 0.0;
  int weight = 400;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  double angleDegrees = 0.0;  // anticlockwise, as the text runs
};

// How a block of pixels (S) meets what is drawn (D): the raster operations
// metafiles use. The two masked ones paint the brush colour through the
// block, where it is white (BrushWhereWhite) or black (BrushWhereBlack), and
// leave the rest as it was.
enum class RasterOp : std::uint8_t {
  Copy,            // S
  And,             // S & D
  Or,              // S | D
  Xor,             // S ^ D
  NotCopy,         // ~S
  NotOr,           // ~(S | D)
  NotSourceOr,     // ~S | D
  BrushWhereWhite,
  BrushWhereBlack,
};

// Fills without a source block: a colour, the colour combined by exclusive
// or, or every bit of the destination inverted.
enum class FillOp : std::uint8_t { Copy, Xor, Invert };

enum class TextAnchorX : std::uint8_t { Left, Center, Right };
enum class TextAnchorY : std::uint8_t { Top, Baseline, Bottom };

class MetafileCanvas {
 public:
  // Shapes are antialiased: the players' output is compared with renderers
  // that smooth their edges.
  explicit MetafileCanvas(PlatformBitmap& bitmap);
  ~MetafileCanvas();
  MetafileCanvas(const MetafileCanvas&) = delete;
  MetafileCanvas& operator=(const MetafileCanvas&) = delete;

  bool IsActive() const;

  // Pen width in device pixels; below 1 draws a one-pixel line.
  void SetPen(const DrawPen& pen);
  // Hatched brushes paint `hatchBackground` between their lines when given.
  void SetBrush(const DrawBrush& brush, std::optional<ColorValue> hatchBackground = std::nullopt);
  // Tiled pixel pattern (blue, green, red rows, top-down) as the brush.
  void SetPatternBrush(int width, int height, std::span<const std::uint8_t> bgr);

  // Everything drawn afterwards stays inside `clip`; none lifts the clip.
  void SetClip(const std::optional<MetaRect>& clip);

  void Polyline(std::span<const MetaPoint> points);
  // Filled with the brush and outlined with the pen; `winding` chooses the
  // non-zero rule, else alternate (even-odd).
  void PolyPolygon(const std::vector<std::vector<MetaPoint>>& polygons, bool winding);
  void FillRect(const MetaRect& rect, ColorValue color);
  void FillRaster(const MetaRect& rect, FillOp op, ColorValue color);

  // Returns the advance of the text in device pixels; 0 without a running
  // font system.
  double Text(MetaPoint anchor, const std::string& utf8, const MetaFont& font, ColorValue color, TextAnchorX ax,
              TextAnchorY ay, std::optional<ColorValue> opaqueBackground);

  // Stretches a block of pixels (blue, green, red rows, top-down) onto the
  // destination rectangle; a negative extent mirrors.
  // `brushColor` is what the masked operations paint.
  void Image(const MetaRect& destination, int width, int height, std::span<const std::uint8_t> bgr,
             RasterOp op = RasterOp::Copy, ColorValue brushColor = 0);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumastamp::platform

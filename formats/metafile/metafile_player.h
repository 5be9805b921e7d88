// What the WMF and EMF players share: the device-context state, the graphic
// objects, shape geometry (arcs, Béziers, rounded corners), bitmap decoding
// and the surface the drawing goes to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/metafile/metafile_layout.h"
#include "platform/colors.h"
#include "platform/draw_canvas.h"
#include "platform/metafile_canvas.h"

namespace lumastamp::formats::metafile::detail {

using platform::ColorValue;
using platform::MetaFont;
using platform::MetaPoint;
using platform::MetaRect;
using Polygons = std::vector<std::vector<MetaPoint>>;

// Hostile files ask for millions of objects or points; these are far beyond
// anything a real drawing needs and keep memory and time bounded.
inline constexpr std::size_t kMaxObjects = 65536;
inline constexpr std::size_t kMaxSavedStates = 1024;
inline constexpr std::size_t kMaxPathPoints = 4u << 20;
inline constexpr std::uint64_t kMaxDibPixels = 64ull << 20;

// Pixels of a device-independent bitmap: blue, green, red rows, top-down.
struct DibPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;
};

// Decodes a bitmap header (with its colour table) followed by the pixel
// bits; false for anything the bitmap reader refuses or that is too large.
bool DecodeDib(std::span<const std::uint8_t> header, std::span<const std::uint8_t> bits, DibPixels& out);
// A header, colour table and bits in one block, as WMF stores them.
bool DecodePackedDib(std::span<const std::uint8_t> packed, DibPixels& out);

// Text bytes of a font's character set as UTF-8.
std::string AnsiToUtf8(std::span<const std::uint8_t> bytes, int charset);
std::string Utf16ToUtf8(std::span<const std::uint8_t> bytes);

// Where drawing goes: the canvas, or a pass that only measures.
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void SetPen(const platform::DrawPen& pen) = 0;
  virtual void SetBrush(const platform::DrawBrush& brush, std::optional<ColorValue> hatchBackground,
                        const DibPixels* pattern) = 0;
  virtual void SetClip(const std::optional<MetaRect>& clip) = 0;
  virtual void Polyline(std::span<const MetaPoint> points) = 0;
  virtual void PolyPolygon(const Polygons& polygons, bool winding) = 0;
  virtual double Text(MetaPoint anchor, const std::string& utf8, const MetaFont& font, ColorValue color,
                      platform::TextAnchorX ax, platform::TextAnchorY ay, std::optional<ColorValue> opaque) = 0;
  // `brush` is the colour the masked raster operations paint.
  virtual void Image(const MetaRect& destination, const DibPixels& pixels, platform::RasterOp op,
                     ColorValue brush) = 0;
  virtual void Fill(const MetaRect& destination, platform::FillOp op, ColorValue color) = 0;
};

class CanvasPainter final : public Painter {
 public:
  explicit CanvasPainter(platform::MetafileCanvas& canvas) : canvas_(canvas) {}
  void SetPen(const platform::DrawPen& pen) override { canvas_.SetPen(pen); }
  void SetBrush(const platform::DrawBrush& brush, std::optional<ColorValue> hatchBackground,
                const DibPixels* pattern) override;
  void SetClip(const std::optional<MetaRect>& clip) override { canvas_.SetClip(clip); }
  void Polyline(std::span<const MetaPoint> points) override { canvas_.Polyline(points); }
  void PolyPolygon(const Polygons& polygons, bool winding) override { canvas_.PolyPolygon(polygons, winding); }
  double Text(MetaPoint anchor, const std::string& utf8, const MetaFont& font, ColorValue color,
              platform::TextAnchorX ax, platform::TextAnchorY ay, std::optional<ColorValue> opaque) override;
  void Image(const MetaRect& destination, const DibPixels& pixels, platform::RasterOp op,
             ColorValue brush) override;
  void Fill(const MetaRect& destination, platform::FillOp op, ColorValue color) override {
    canvas_.FillRaster(destination, op, color);
  }

 private:
  platform::MetafileCanvas& canvas_;
  bool fontsTried_ = false;
};

// Collects the extent of everything drawn, for metafiles that state no size.
class BoundsPainter final : public Painter {
 public:
  void SetPen(const platform::DrawPen&) override {}
  void SetBrush(const platform::DrawBrush&, std::optional<ColorValue>, const DibPixels*) override {}
  void SetClip(const std::optional<MetaRect>&) override {}
  void Polyline(std::span<const MetaPoint> points) override;
  void PolyPolygon(const Polygons& polygons, bool winding) override;
  double Text(MetaPoint anchor, const std::string& utf8, const MetaFont& font, ColorValue color,
              platform::TextAnchorX ax, platform::TextAnchorY ay, std::optional<ColorValue> opaque) override;
  void Image(const MetaRect& destination, const DibPixels& pixels, platform::RasterOp op,
             ColorValue brush) override;
  void Fill(const MetaRect& destination, platform::FillOp op, ColorValue color) override;

  bool Empty() const { return !any_; }
  const MetaRect& Bounds() const { return bounds_; }

 private:
  void Add(MetaPoint point);
  MetaRect bounds_;
  bool any_ = false;
};

// An affine transform x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy.
struct Xform {
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
  MetaPoint Apply(MetaPoint p) const { return {m11 * p.x + m21 * p.y + dx, m12 * p.x + m22 * p.y + dy}; }
  // this applied first, then `next`.
  Xform Then(const Xform& next) const;
};

struct PenSpec {
  platform::PenStyle style = platform::PenStyle::Solid;
  double width = 0.0;  // logical units; 0 = one device pixel
  ColorValue color = 0;
};

struct BrushSpec {
  platform::BrushStyle style = platform::BrushStyle::Solid;
  ColorValue color = 0xFFFFFF;
  std::shared_ptr<const DibPixels> pattern;  // pattern brushes
};

struct FontSpec {
  std::string family = "Arial";
  double height = 0.0;  // logical units, the logical-font sign convention
  int weight = 400;
  bool italic = false, underline = false, strikeOut = false;
  double escapement = 0.0;  // tenths of a degree
  int charset = 0;
};

// One graphic object of a metafile's object table.
struct GraphicObject {
  enum class Kind : std::uint8_t { None, Pen, Brush, Font, Other } kind = Kind::None;
  PenSpec pen;
  BrushSpec brush;
  FontSpec font;
};

struct DcState {
  PenSpec pen;
  BrushSpec brush;
  FontSpec font;
  ColorValue textColor = 0;
  ColorValue bkColor = 0xFFFFFF;
  bool opaqueBackground = true;
  int textAlign = 0;
  bool winding = false;
  int mapMode = mmText;
  MetaPoint windowOrg{0, 0};
  MetaPoint windowExt{1, 1};
  MetaPoint viewportOrg{0, 0};
  MetaPoint viewportExt{1, 1};
  Xform world;
  MetaPoint current{0, 0};
  std::optional<MetaRect> clip;  // device pixels
};

// The drawing half of a player: the format players decode records and call
// these with logical coordinates.
class PlayerBase {
 public:
  explicit PlayerBase(Painter& painter) : painter_(painter) {}
  virtual ~PlayerBase() = default;

 protected:
  // Logical coordinates to device pixels of the output raster.
  virtual MetaPoint ToDevice(MetaPoint logical) const = 0;

  void Polyline(std::vector<MetaPoint> logical);
  void PolyPolygon(const Polygons& logical);
  void Rectangle(const MetaRect& box);
  void RoundRect(const MetaRect& box, double cornerWidth, double cornerHeight);
  void Ellipse(const MetaRect& box);
  enum class ArcKind : std::uint8_t { Arc, Chord, Pie };
  void Arc(const MetaRect& box, MetaPoint start, MetaPoint end, ArcKind kind);
  void LineTo(MetaPoint to);
  void Text(MetaPoint logical, const std::string& utf8, std::optional<MetaRect> opaqueBox);
  void Image(const MetaRect& logicalDestination, const DibPixels& pixels, std::uint32_t rop = kRopSourceCopy);
  // A bit-block transfer without a source: the brush, black, white or an
  // inversion over the rectangle, as the raster operation says.
  void PatternBlt(const MetaRect& logicalDestination, std::uint32_t rop);
  void IntersectClip(const MetaRect& logical);
  void SaveDc();
  void RestoreDc(int relative);

  // Path recording (EMF): shapes go into the path instead of the surface.
  void BeginPath();
  void EndPath() { inPath_ = false; }
  void CloseFigure();
  void PathBezierTo(std::span<const MetaPoint> logical);
  void DrawPath(bool fill, bool stroke);

  static std::vector<MetaPoint> Bezier(MetaPoint p0, MetaPoint p1, MetaPoint p2, MetaPoint p3);
  static std::vector<MetaPoint> ArcPoints(const MetaRect& box, MetaPoint start, MetaPoint end);

  Painter& painter_;
  DcState dc_;
  std::vector<DcState> saved_;

 private:
  double DeviceLength(double logical, bool vertical) const;
  void ApplyPen(bool allowed = true);
  void ApplyBrush(bool allowed = true);
  std::vector<MetaPoint> Map(std::span<const MetaPoint> logical) const;
  void AddToPath(const std::vector<MetaPoint>& device, bool closed);

  bool inPath_ = false;
  Polygons path_;  // device pixels; figures
  std::vector<bool> pathClosed_;
  std::size_t pathPoints_ = 0;
};

}  // namespace lumastamp::formats::metafile::detail

namespace lumastamp::formats::metafile::detail {

// How playback ended: fine, or stopped at a damaged record (what was drawn
// before it stays).
struct PlayResult {
  bool truncated = false;  // a record runs past the end of the file
  bool corrupt = false;    // a record's size is impossible
  bool sawText = false;
  bool sawWindowExtent = false;  // WMF: the file sets its own window extent
  // EMF: the picture is in EMF+ records only; the plain records that dual
  // files carry as well drew nothing.
  bool emfPlusOnly = false;
};

// --- WMF
struct WmfInfo {
  bool placeable = false;
  MetaRect box;  // placeable bounding box, logical units
  int unitsPerInch = 0;
  std::size_t recordsStart = 0;
};
// Null with a reason when the bytes are no WMF.
std::optional<WmfInfo> ParseWmfHeader(std::span<const std::uint8_t> file, std::string& error);
// With `followWindow` the metafile's window records decide what lands in the
// width x height raster (starting with `frame`); without, `frame` is fixed.
PlayResult PlayWmf(std::span<const std::uint8_t> file, const WmfInfo& info, Painter& painter, const MetaRect& frame,
                   double width, double height, bool followWindow);

// --- EMF
struct EmfInfo {
  MetaRect bounds;  // reference-device pixels, inclusive
  MetaRect frame;   // 0.01 mm, inclusive
  double pixelsPerMmX = 0, pixelsPerMmY = 0;
  // The reference-device rectangle that fills the raster.
  MetaRect view;
};
std::optional<EmfInfo> ParseEmfHeader(std::span<const std::uint8_t> file, std::string& error);
PlayResult PlayEmf(std::span<const std::uint8_t> file, const EmfInfo& info, Painter& painter, double width,
                   double height);

}  // namespace lumastamp::formats::metafile::detail

// Turning object records into pixels: DrawObject paints one object through
// the drawing canvas; ObjectRenderer walks the drawing list and sends objects
// that need transparency, a soft shadow or supersampling through a work
// bitmap the size of the object's own region, never the whole picture.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "image/image_buffer.h"
#include "marking/objects.h"
#include "marking/soft_shadow.h"
#include "platform/draw_canvas.h"

namespace lumastamp::marking {

// Picture pixels to target pixels: the view's zoom and scroll position and
// the visible client area (for skipping objects nobody sees).
struct ViewMapping {
  double zoomX = 1.0, zoomY = 1.0;
  int scrollX = 0, scrollY = 0;
  int clientWidth = 0, clientHeight = 0;

  int MapX(int x) const;
  int MapY(int y) const;
};

struct RenderSettings {
  bool objAntialias = true;      // smooth shapes when the renderer is present
  bool zoomObjectsWidth = true;  // pen widths follow the zoom
  bool objSupersample = false;   // without a renderer: draw at 2x and reduce
  bool rendererPresent = true;   // the antialiased renderer is available
  bool fastDrag = false;         // while dragging: straight, unsmoothed drawing
  int editingHandle = -1;        // object whose text is being edited in place
};

struct TargetRect {
  int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
};

// Around each object's drawing; a `before` handler may set `handled` to
// draw the object itself.
struct DrawHooks {
  std::function<void(int hobj, platform::PlatformBitmap& destination, TargetRect rect, bool drawingAlpha,
                     bool& handled)>
      before;
  std::function<void(int hobj, platform::PlatformBitmap& destination, TargetRect rect, bool drawingAlpha)> after;
};

// Quality of the platform font for each ObjTextQuality value.
platform::FontQuality FontQualityFor(std::uint8_t objTextQuality);
// The canvas font for an object's font at `height` pixels.
platform::FontRequest FontRequestFor(const FontDescription& font, int height);

// One drawing of an object: its colours or, for `drawingAlpha`, its
// coverage; at `scale` times the size (supersampling); placed by `mapping`
// (none: picture coordinates); with `clipTest`, skipped when it lies
// outside the view.
struct DrawPass {
  int hobj = -1;
  bool drawingAlpha = false;
  int scale = 1;
  const ViewMapping* mapping = nullptr;
  bool clipTest = false;
};

// Where a pass draws: the bitmap's pixel (0, 0) stands for target
// coordinate (originX, originY).
struct DrawTarget {
  platform::PlatformBitmap& bitmap;
  int originX = 0;
  int originY = 0;
};

// Draws one object. Returns true when the object was visible and drawn.
bool DrawObject(ObjectRecord& record, const DrawPass& pass, const DrawTarget& target,
                const RenderSettings& settings, const DrawHooks* hooks = nullptr);

class ObjectRenderer {
 public:
  ObjectRenderer();
  ~ObjectRenderer();
  ObjectRenderer(ObjectRenderer&&) noexcept;
  ObjectRenderer& operator=(ObjectRenderer&&) noexcept;

  // Renders object `hobj`, or all of them in drawing order for -1, onto
  // `target` (any pixel format: only the pixels under objects are read and
  // written back). With `forMerge`, picture coordinates and no clipping to
  // the view; otherwise `mapping` places the objects.
  bool RenderObjects(image::ImageBuffer& target, ObjectStore& store, bool forMerge, int hobj, bool antialias,
                     const RenderSettings& settings, const ViewMapping* mapping = nullptr,
                     const DrawHooks* hooks = nullptr);

  const std::string& LastError() const { return lastError_; }
  // How many object renderings were taken from the cache (batch stamping).
  int CacheHits() const { return cacheHits_; }

 private:
  struct Cached;
  struct Job;
  bool RenderOne(image::ImageBuffer& target, ObjectRecord& record, const Job& job);

  std::string lastError_;
  int cacheHits_ = 0;
  std::unique_ptr<Cached> cache_;
};

// Blends `s` over `t` at opacity `a` (0..255, clamped above): t + a(s - t)
// shifted right by 8, the shift arithmetic. Stored pictures were stamped
// with exactly this, so full opacity gives s when s <= t and s - 1 when
// s > t (white over black becomes 254).
constexpr std::uint8_t BlendChannel(int t, int s, int a) {
  const int opacity = a < 255 ? a : 255;
  return std::uint8_t(t + ((opacity * (s - t)) >> 8));
}

}  // namespace lumastamp::marking

#include "app/stamping/stamping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "image/stream.h"
#include "marking/render.h"
#include "platform/draw_canvas.h"
#include "platform/fonts.h"

namespace lumastamp::stamping {

using image::ImageBuffer;
using marking::VectorView;

namespace {

constexpr int kScreenDpi = 96;  // point sizes were designed for this screen
constexpr platform::ColorValue kWhite = 0xFFFFFF;

void Say(const ProgressText& progress, const char* text) {
  if (progress) progress(text);
}

int PointsToPixels(int points) { return int(std::lround(points * double(kScreenDpi) / 72.0)); }

platform::TextExtent Measure(const platform::FontRequest& font, const std::string& text) {
  platform::TextExtent extent;
  platform::MeasureText(font, text, extent);
  return extent;
}

std::string EffectiveText(StampOptions& options, const char* fallback) {
  if (options.text.empty()) options.text = fallback;
  return options.text;
}

bool CheckFonts(StampResult& result) {
  if (platform::FontSystemRunning()) return true;
  result.Fail("cannot draw text: the font system could not be started");
  return false;
}

std::string SizeText(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

marking::FontDescription ObjectFont(const StampOptions& options) {
  marking::FontDescription font;
  font.SetFaceName(options.fontFamily);
  // Height 0 lets the text follow its box.
  font.height = options.fontPoints > 0 ? -PointsToPixels(options.fontPoints) : 0;
  font.italic = 1;
  font.weight = options.bold ? 700 : 400;
  return font;
}

// The text is drawn clipped to L <= x < R, T <= y < B of its box; what of
// that lies on the canvas is all the picture can ever show of it.
void CheckObjectPlacement(const marking::ObjectRecord& box, const std::string& text, int W, int H,
                          bool merging, StampResult& result) {
  const int clipLeft = std::max(box.left, 0), clipRight = std::min(box.right, W);
  const int clipTop = std::max(box.top, 0), clipBottom = std::min(box.bottom, H);
  if (clipRight <= clipLeft || clipBottom <= clipTop) {
    const std::string why = "the " + SizeText(W, H) + " picture has no room for the notice: its box (" +
                            std::to_string(box.left) + ", " + std::to_string(box.top) + ") - (" +
                            std::to_string(box.right) + ", " + std::to_string(box.bottom) +
                            ") shows nothing on it; a frame or a wider picture makes room";
    if (merging)
      result.FailNoRoom(why);
    else
      result.warnings.push_back(why);
    return;
  }
  const marking::FontDescription& font = *box.font;
  const int height = font.height != 0 ? font.height : box.bottom - box.top;
  const int width = Measure(marking::FontRequestFor(font, height), text).width;
  if (width > box.right - box.left)
    result.warnings.push_back("the text is " + std::to_string(width) + " pixels wide, its box " +
                              std::to_string(box.right - box.left) + ": it is cut at the " +
                              (box.right >= W - 1 ? "picture's" : "box's") + " right edge");
}

void PlaceTemplate(marking::ObjectStore& objects, bool inMargin, int w, int H) {
  const int t = marking::kTemplateHandle;
  // ObjLeft and ObjTop move the box, ObjWidth and ObjHeight keep its left
  // and top edges: the order gives the box its place.
  if (inMargin) {
    objects.ObjLeft(t, kFrameBand);
    objects.ObjHeight(t, 32);
    objects.ObjWidth(t, w - 2 * kFrameBand);
    objects.ObjTop(t, H - 60);
  } else {
    objects.ObjLeft(t, 110);
    objects.ObjTop(t, 110);
    objects.ObjWidth(t, w - 2 * kFrameBand);
    objects.ObjHeight(t, 60);
  }
  objects.ObjTextAutoSize(t, true);
}

void StyleTemplate(VectorView& view, const StampOptions& options, const std::string& text,
                   const ProgressText& progress) {
  marking::ObjectStore& objects = view.Objects();
  const int t = marking::kTemplateHandle;
  objects.ObjText(t, text);
  Say(progress, step::kSettingObject);
  objects.ObjTransparency(t, 255);
  objects.ObjPenColor(t, options.textColor);
  objects.ObjBrushColor(t, options.textColor);
  objects.ObjBrushStyle(t, platform::BrushStyle::Clear);
  objects.ObjPenStyle(t, platform::PenStyle::Clear);
  Say(progress, step::kSettingText);
  objects.ObjFont(t, ObjectFont(options), options.textColor);
  Say(progress, step::kSettingFont);
  if (options.softShadow) view.SetObjSupersample(true);
  objects.ObjSoftShadow(t)->Enabled = options.softShadow;
}

// The picture the notice is laid out for, and where the pixels being
// stamped lie in it: the whole of it, or a part from (left, top) on. A part
// of a framed picture lies in the enlarged canvas, its rings drawn already.
struct Layout {
  int width = 0, height = 0;  // before any frame; 0: the view's picture itself
  int left = 0, top = 0;
  bool framed = false;
  bool Part() const { return width > 0; }
  int Width(VectorView& view) const { return Part() ? width : view.CurrentImage().Width(); }
  int Height(VectorView& view) const { return Part() ? height : view.CurrentImage().Height(); }
  // The canvas the notice goes on: the view's picture once framed, or the
  // part's picture with its frame.
  int CanvasWidth(VectorView& view) const {
    return Part() ? width + (framed ? 2 * kFrameBand : 0) : view.CurrentImage().Width();
  }
  int CanvasHeight(VectorView& view) const {
    return Part() ? height + (framed ? 2 * kFrameBand : 0) : view.CurrentImage().Height();
  }
};

// Object mode's template, placed and styled for a W x H picture whose
// width before any frame was w.
void SetUpTemplate(VectorView& view, const StampOptions& options, const std::string& text, int w, int W, int H,
                   const ProgressText& progress) {
  view.ObjectInteraction |= marking::kInteractionSelectObjects;
  view.ObjCenterGrip = false;
  marking::ObjectStore& objects = view.Objects();
  objects.ObjKind(marking::kTemplateHandle, marking::okText);
  PlaceTemplate(objects, options.inMargin, w, H);
  StyleTemplate(view, options, text, progress);
  // The box spans the width between the two 80-pixel margins (the
  // picture's own width when it is framed), or as much more as the text
  // needs, up to the canvas's right edge: a long notice on a narrow picture
  // is not cut short inside the picture.
  objects.ObjWidth(marking::kTemplateHandle, std::max(W - 2 * kFrameBand, 1));
  const marking::ObjectRecord& box = *objects.Find(marking::kTemplateHandle);
  const marking::FontDescription& font = *box.font;
  const int textWidth = Measure(marking::FontRequestFor(font, font.height != 0 ? font.height : box.bottom - box.top), text).width;
  if (textWidth > box.right - box.left)
    objects.ObjWidth(marking::kTemplateHandle, std::max(std::min(textWidth + 1, W - box.left), box.Width()));
}

platform::FontRequest LayerFont(const StampOptions& options, int w) {
  platform::FontRequest font;
  font.family = options.fontFamily;
  font.height = -PointsToPixels(options.fontPoints > 0 ? options.fontPoints : (w <= 2000 ? 24 : 48));
  font.weight = 700;
  font.italic = true;
  return font;
}

int LayerTextX(const StampOptions& options) { return options.inMargin ? 70 : 100; }
int LayerTextY(const StampOptions& options, int H) { return options.inMargin ? H - 60 : 80; }

MarkRect ClipToPicture(int left, int top, int right, int bottom, int W, int H) {
  left = std::max(left, 0), top = std::max(top, 0);
  right = std::min(right, W - 1), bottom = std::min(bottom, H - 1);
  if (right < left || bottom < top) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

int FloorDiv(int value, int by) { return value >= 0 ? value / by : -((-value + by - 1) / by); }

// The columns first..last of the picture that an object's drawing may
// change before the pen, smoothing and shadow margins. An object that draws
// nothing but its text (no fill, no outline, not turned, not along a path)
// changes only what its text reaches, laid out as the renderer lays it out
// at `factor`; any other object, its whole box. With keepLeft the box's
// left edge stays: the 2:1 reduction of the supersampled route is aligned
// to the left of what it reduces, and a part cut inside the box would shift
// that alignment.
std::pair<int, int> DrawnColumns(const marking::ObjectRecord& box, int factor, bool keepLeft) {
  const int left = std::min(box.left, box.right), right = std::max(box.left, box.right);
  const bool textOnly = box.kind == marking::okText && box.text && !box.text->empty() && box.font &&
                        box.pathPoints.empty() && box.font->escapement == 0 && !box.backgroundCopy &&
                        box.penStyle == platform::PenStyle::Clear && box.brushStyle == platform::BrushStyle::Clear &&
                        box.left < box.right && box.top < box.bottom;
  if (!textOnly) return {left, right};
  const int L = box.left * factor, R = box.right * factor;
  const int height = box.font->height != 0 ? int(std::trunc(box.font->height * double(factor)))
                                           : (box.bottom - box.top) * factor;
  platform::FontRequest request = marking::FontRequestFor(*box.font, height);
  request.quality = marking::FontQualityFor(box.textQuality);
  platform::TextExtent extent;
  if (!platform::MeasureText(request, *box.text, extent)) return {left, right};
  int offset = 0;
  if (box.textAlign == 1) offset = (R - L) - extent.width;
  if (box.textAlign == 2 || box.textAlign == 3) offset = ((R - L) - extent.width) / 2;
  // Glyphs reach past their advances (italic overhang, accents, a first
  // letter's negative bearing); a cell's height each way is far more than
  // any face draws there.
  const int reach = std::max(extent.height, factor);
  const int first = FloorDiv(L + offset - reach, factor);
  const int last = FloorDiv(L + offset + extent.width + reach, factor) + 1;
  return {keepLeft ? left : std::clamp(first, left, right), std::clamp(last, left, right)};
}

}  // namespace

void DrawFrameRings(ImageBuffer& picture, int w, int h, int top) {
  const std::int64_t right0 = std::int64_t(w) + 2 * kFrameBand, bottom0 = std::int64_t(h) + 2 * kFrameBand;
  for (int k = kFrameBand; k >= kFrameBand - 11; --k) {
    const bool black = k <= kFrameBand - 3 && k >= kFrameBand - 10;
    const image::BgrTriple colour = black ? image::BgrTriple{0, 0, 0} : image::BgrTriple{255, 255, 255};
    std::uint32_t value = black ? 0x000000u : 0xFFFFFFu;
    if (picture.PixelFormat() == image::pf8p) {
      // Palette pictures take the entry closest to the ring's colour.
      int best = 0, bestDistance = 1 << 30;
      for (int i = 0; i < picture.PaletteLength(); ++i) {
        const image::BgrTriple c = picture.PaletteEntry(i);
        const int d = (c.r - colour.r) * (c.r - colour.r) + (c.g - colour.g) * (c.g - colour.g) +
                      (c.b - colour.b) * (c.b - colour.b);
        if (d < bestDistance) bestDistance = d, best = i;
      }
      value = std::uint32_t(best);
    }
    // Outline of (k, k, right, bottom): columns k and right - 1, rows k and bottom - 1.
    // The buffer's row 0 is the canvas's row `top`.
    const int right = int(right0 - k) - 1, bottom = int(bottom0 - k) - 1 - top, first = k - top;
    picture.FillRect(k, first, right, first, value);
    picture.FillRect(k, bottom, right, bottom, value);
    picture.FillRect(k, first, k, bottom, value);
    picture.FillRect(right, first, right, bottom, value);
  }
}

void FrameRows(ImageBuffer& rows, int w, int h, int top, platform::ColorValue background) {
  const int right = rows.Width() - 1;
  for (int y = 0; y < rows.Height(); ++y) {
    if (top + y >= kFrameBand && top + y < kFrameBand + h) {
      rows.FillRect(0, y, kFrameBand - 1, y, background);
      rows.FillRect(kFrameBand + w, y, right, y, background);
    } else {
      rows.FillRect(0, y, right, y, background);
    }
  }
  DrawFrameRings(rows, w, h, top);
}

bool AddFrame(VectorView& view, int w, int h, const ProgressText& progress, StampResult& result) {
  Say(progress, step::kResizing);
  marking::ImageProc& proc = view.Proc();
  proc.Attach(&view.CurrentImage());
  if (!proc.ImageResize(std::int64_t(w) + 2 * kFrameBand, std::int64_t(h) + 2 * kFrameBand, 1, 1, 255)) {
    result.Fail(proc.LastError());
    return false;
  }
  DrawFrameRings(view.CurrentImage(), w, h);
  return true;
}

namespace {

StampResult ObjectProcedure(VectorView& view, StampOptions& options, const ProgressText& progress,
                            const Layout& layout) {
  StampResult result;
  if (!CheckFonts(result)) return result;
  const int w = layout.Width(view), h = layout.Height(view);
  Say(progress, step::kDrawing);
  if (options.addFrame && !layout.Part() && !AddFrame(view, w, h, progress, result)) return result;
  Say(progress, step::kAddingCopyright);
  const std::string text = EffectiveText(options, kObjectFallbackText);
  const int W = layout.CanvasWidth(view), H = layout.CanvasHeight(view);
  SetUpTemplate(view, options, text, w, W, H, progress);
  marking::ObjectStore& objects = view.Objects();
  marking::ObjectRecord& box = *objects.Find(marking::kTemplateHandle);
  CheckObjectPlacement(box, text, W, H, options.mergeObjects, result);
  if (!result.ok) return result;
  if (layout.Part()) {
    // The part's own pixel (0, 0) is (left, top) of the picture laid out.
    objects.ObjLeft(marking::kTemplateHandle, box.left - layout.left);
    objects.ObjTop(marking::kTemplateHandle, box.top - layout.top);
  }
  Say(progress, step::kAddingObject);
  objects.AddObject();
  if (options.mergeObjects) {
    std::string error;
    if (!MergeObjects(view, options.antialias, error)) result.Fail(error);
  }
  return result;
}

}  // namespace

StampResult AddCopyrightObject(VectorView& view, StampOptions& options, const ProgressText& progress) {
  return ObjectProcedure(view, options, progress, Layout{});
}

namespace {

// Reallocates the new layer as 24-bit white on a platform bitmap: the white
// key then leaves only the glyphs opaque, whatever the picture's format and
// the view's background.
bool WhiteTextLayer(image::ImageBuffer& layer, StampResult& result) {
  const int W = layer.Width(), H = layer.Height();
  layer.FreeImage();
  layer.SetLocation(image::locPlatformBitmap);
  if (!layer.Allocate(W, H, image::pf24RGB) || layer.PlatformBitmap() == nullptr) {
    result.Fail("not enough memory for a " + SizeText(W, H) + " text layer");
    return false;
  }
  layer.Fill(kWhite);
  return true;
}

// Whether any pixel of rows y1..y2 of the layer kept some opacity.
bool AnyOpaque(const image::ImageBuffer& layer, int y1, int y2) {
  const image::ImageBuffer* alpha = layer.AlphaChannelIfAny();
  if (alpha == nullptr) return true;
  for (int y = std::max(y1, 0); y <= std::min(y2, layer.Height() - 1); ++y) {
    const std::uint8_t* row = alpha->Scanline(y);
    if (std::any_of(row, row + layer.Width(), [](std::uint8_t a) { return a != 0; })) return true;
  }
  return false;
}

// The layer covers what the text output can touch, not the whole picture:
// its cell and a cell's height each way for glyphs reaching past it
// (italic overhang, accents), within the pixels being stamped. Outside it
// the white-keyed layer would have been clear anyway.
MarkRect TextLayerBox(const platform::TextExtent& extent, int x, int y, int width, int height) {
  const int reach = std::max(extent.height, 1);
  return ClipToPicture(x - reach, y - reach, x + extent.width + reach, y + extent.height + reach, width, height);
}

StampResult LayerProcedure(VectorView& view, StampOptions& options, const ProgressText& progress,
                           const Layout& layout) {
  StampResult result;
  if (view.Picture().IsEmpty()) {
    result.Fail("there is no picture to stamp");
    return result;
  }
  if (!CheckFonts(result)) return result;
  const int w = layout.Width(view), h = layout.Height(view);
  Say(progress, step::kDrawing);
  if (options.addFrame && !layout.Part() && !AddFrame(view, w, h, progress, result)) return result;
  const platform::FontRequest font = LayerFont(options, w);
  const std::string text = EffectiveText(options, kRasterFallbackText);
  const image::ImageBuffer& picture = view.CurrentImage();
  const int W = layout.CanvasWidth(view), H = layout.CanvasHeight(view);
  const int x = LayerTextX(options) - layout.left, y = LayerTextY(options, H) - layout.top;
  const platform::TextExtent extent = Measure(font, text);
  const MarkRect box = TextLayerBox(extent, x, y, picture.Width(), picture.Height());
  if (std::int64_t(x) + layout.left + extent.width > W)
    result.warnings.push_back("the text is " + std::to_string(extent.width) + " pixels wide and is cut at the " +
                              std::to_string(W) + "-pixel picture's right edge");
  Say(progress, step::kAddingLayer);
  bool visible = false;
  if (box.width > 0) {
    const int layerIndex = view.AddLayer(box.left, box.top, box.width, box.height, picture.PixelFormat());
    if (layerIndex < 0) {
      result.Fail(view.Layers().LastError());
      return result;
    }
    image::ImageBuffer& layer = view.CurrentImage();
    if (!WhiteTextLayer(layer, result)) {
      view.RemoveLayer(layerIndex);
      return result;
    }
    Say(progress, step::kAddingCopyright);
    {
      platform::DrawCanvas canvas(*layer.PlatformBitmap(), false, false);
      canvas.SetFont(font);
      // The text output fills its cell with the canvas's white brush first.
      canvas.TextOut(x - box.left, y - box.top, text, options.textColor, 0, nullptr, true, kWhite);
    }
    marking::ImageProc& proc = view.Proc();
    proc.Attach(&layer);
    proc.SetTransparentColors({255, 255, 255}, {255, 255, 255}, 0);
    visible = AnyOpaque(layer, y - box.top, y - box.top + extent.height - 1);
    Say(progress, step::kMergingLayers);
    if (!view.MergeLayers(0, layerIndex, true)) {
      result.Fail(view.LastError());
      return result;
    }
  }
  if (!visible && platform::ResolveColor(options.textColor) == kWhite)
    result.Fail("white text vanishes in raster mode: the white key removes it with the layer's background; "
                "choose another colour or object mode");
  else if (!visible)
    result.FailNoRoom("the " + SizeText(W, H) + " picture has no room for the notice: its text lies outside the picture");
  return result;
}

}  // namespace

StampResult AddCopyrightLayer(VectorView& view, StampOptions& options, const ProgressText& progress) {
  return LayerProcedure(view, options, progress, Layout{});
}

bool PlanPlacedMark(StampOptions& options, int width, int height, MarkPlan& plan) {
  MarkStyle style;
  style.text = EffectiveText(options, options.useObjects ? kObjectFallbackText : kRasterFallbackText);
  style.fontFamily = options.fontFamily;
  // The faces of the two modes: italic text objects, bold italic layer text.
  style.weight = options.bold || !options.useObjects ? 700 : 400;
  style.italic = true;
  style.antialias = options.antialias;
  style.textColor = options.textColor;
  style.softShadow = options.softShadow && options.useObjects;
  return PlanMark(options.mark, style, options.inMargin, width, height, options.orientation, plan);
}

StampResult AddCopyrightPlaced(VectorView& view, StampOptions& options, const ProgressText& progress) {
  StampResult result;
  if (!CheckFonts(result)) return result;
  const int w = view.CurrentImage().Width(), h = view.CurrentImage().Height();
  Say(progress, step::kDrawing);
  if (options.addFrame && !AddFrame(view, w, h, progress, result)) return result;
  Say(progress, step::kAddingCopyright);
  image::ImageBuffer& picture = view.CurrentImage();
  MarkPlan plan;
  if (!PlanPlacedMark(options, picture.Width(), picture.Height(), plan)) {
    result.Fail(plan.error);
    return result;
  }
  if (plan.area.width == 0) {
    result.Fail("the " + SizeText(picture.Width(), picture.Height()) +
                " picture has no room for the notice: its place lies outside the picture");
    return result;
  }
  std::string error;
  if (!ApplyMark(plan, picture, 0, 0, error)) result.Fail(error);
  return result;
}

StampResult AddCopyright(VectorView& view, StampOptions& options, const ProgressText& progress) {
  if (view.Picture().IsEmpty()) {
    StampResult result;
    result.Fail("there is no picture to stamp");
    return result;
  }
  if (options.mark.Placed()) return AddCopyrightPlaced(view, options, progress);
  return options.useObjects ? AddCopyrightObject(view, options, progress) : AddCopyrightLayer(view, options, progress);
}

bool MergeObjects(VectorView& view, bool antialias, std::string& error) {
  if (!view.FlattenObjects(antialias)) {
    error = view.LastError();
    return false;
  }
  // Every merged object leaves the layer, so none floats over its own
  // merged copy and a second merge cannot stamp it twice. Highest handles
  // first, so their slots are handed out again.
  std::vector<int> handles = view.Objects().DrawingList();
  std::sort(handles.rbegin(), handles.rend());
  for (const int handle : handles) view.Objects().DeleteObject(handle);
  return true;
}

void ApplyTextSettings(VectorView& view, const StampOptions& options) {
  marking::ObjectStore& objects = view.Objects();
  std::vector<int> handles = {marking::kTemplateHandle};
  for (int i = 0; i < objects.SelectedObjectsCount(); ++i) handles.push_back(objects.ObjectAt(i));
  const marking::FontDescription font = ObjectFont(options);
  for (const int handle : handles) {
    objects.ObjText(handle, options.text);
    objects.ObjFont(handle, font, options.textColor);
    objects.ObjPenColor(handle, options.textColor);
    if (marking::SoftShadowSettings* shadow = objects.ObjSoftShadow(handle)) shadow->Enabled = options.softShadow;
    if (options.softShadow && !view.ObjSupersample()) view.SetObjSupersample(true);
  }
}

Stamper::Stamper(StampOptions options) : options_(std::move(options)) {}

bool Stamper::Prepare(std::string& error) {
  if (!platform::FontSystemRunning()) {
    error = "cannot draw text: the font system is not running";
    return false;
  }
  const platform::FontResolution font = platform::ResolveFontFamily(options_.fontFamily);
  if (font.substituted)
    warnings_.push_back("font '" + font.requested + "' is not installed; using '" + font.used + "' instead");
  return true;
}

namespace {

bool IsDeep(image::PixelFormatCode format) { return format == image::pf16g || format == image::pfRGB48; }

// Blue, green, red of a 16-bit pixel.
std::array<std::uint16_t, 3> DeepPixel(const ImageBuffer& picture, const std::uint8_t* row, int x) {
  if (picture.PixelFormat() == image::pf16g) {
    const std::uint16_t level = image::GetU16LE(row + 2 * std::size_t(x));
    return {level, level, level};
  }
  const std::uint8_t* p = row + 6 * std::size_t(x);
  return {image::GetU16LE(p + 4), image::GetU16LE(p + 2), image::GetU16LE(p)};
}

void PutDeepPixel(ImageBuffer& picture, std::uint8_t* row, int x, const std::array<std::uint16_t, 3>& bgr) {
  if (picture.PixelFormat() == image::pf16g) {
    image::PutU16LE(row + 2 * std::size_t(x), bgr[0]);
    return;
  }
  std::uint8_t* p = row + 6 * std::size_t(x);
  image::PutU16LE(p, bgr[2]);
  image::PutU16LE(p + 2, bgr[1]);
  image::PutU16LE(p + 4, bgr[0]);
}

// Where the stamped 8-bit picture's (x, y) lay in the picture before: the
// frame grows the canvas by the same amount on every side.
struct Placement {
  int dx = 0;
  int dy = 0;
  bool known = false;
};

Placement PlacementOf(const ImageBuffer& before, const ImageBuffer& after) {
  const int growX = after.Width() - before.Width(), growY = after.Height() - before.Height();
  if (growX < 0 || growY < 0 || growX % 2 != 0 || growY % 2 != 0) return {};
  return {growX / 2, growY / 2, true};
}

// Whether a pixel of the stamped picture is the unchanged picture's, and so
// keeps its 16-bit value.
bool Unchanged(const ImageBuffer& before, const ImageBuffer& after, const Placement& at, int x, int y) {
  const int sx = x - at.dx, sy = y - at.dy;
  if (!at.known || sx < 0 || sy < 0 || sx >= before.Width() || sy >= before.Height()) return false;
  return std::memcmp(after.Scanline(y) + 3 * std::size_t(x), before.Scanline(sy) + 3 * std::size_t(sx), 3) == 0;
}

// A grey picture stays grey unless the notice or the frame brought colour.
bool NewPixelsGrey(const ImageBuffer& before, const ImageBuffer& after, const Placement& at) {
  for (int y = 0; y < after.Height(); ++y) {
    const std::uint8_t* row = after.Scanline(y);
    for (int x = 0; x < after.Width(); ++x) {
      const std::uint8_t* p = row + 3 * std::size_t(x);
      if ((p[0] != p[1] || p[1] != p[2]) && !Unchanged(before, after, at, x, y)) return false;
    }
  }
  return true;
}

}  // namespace

// 16-bit pictures are stamped on an 8-bit copy; the pixels the stamp left
// alone keep their 16-bit values, the notice and the frame come in at
// 8-bit precision widened (x 257).
StampResult Stamper::StampDeep(ImageBuffer& picture, const ProgressText& progress) {
  ImageBuffer stamped, before;
  if (!image::ConvertImage(picture, stamped, image::pf24RGB) || !image::ConvertImage(picture, before, image::pf24RGB))
    return StampResult{false, "not enough memory for an 8-bit copy of the picture", {}};
  if (const ImageBuffer* alpha = picture.AlphaChannelIfAny()) {
    stamped.AlphaChannel().Assign(*alpha);
    stamped.AlphaChannel().CheckAllOpaque();
  }
  StampResult result = Stamp(stamped, progress);
  if (!result.ok) return result;
  const Placement at = PlacementOf(before, stamped);
  const image::PixelFormatCode format =
      picture.PixelFormat() == image::pf16g && NewPixelsGrey(before, stamped, at) ? image::pf16g : image::pfRGB48;
  ImageBuffer out;
  if (!out.Allocate(stamped.Width(), stamped.Height(), format))
    return StampResult{false, "not enough memory for the stamped 16-bit picture", result.warnings};
  for (int y = 0; y < out.Height(); ++y) {
    const std::uint8_t* row = stamped.Scanline(y);
    std::uint8_t* target = out.Scanline(y);
    for (int x = 0; x < out.Width(); ++x) {
      if (Unchanged(before, stamped, at, x, y)) {
        PutDeepPixel(out, target, x, DeepPixel(picture, picture.Scanline(y - at.dy), x - at.dx));
      } else {
        const std::uint8_t* p = row + 3 * std::size_t(x);
        PutDeepPixel(out, target, x,
                     {std::uint16_t(p[0] * 257), std::uint16_t(p[1] * 257), std::uint16_t(p[2] * 257)});
      }
    }
  }
  if (const ImageBuffer* alpha = stamped.AlphaChannelIfAny()) {
    out.AlphaChannel().Assign(*alpha);
    out.AlphaChannel().CheckAllOpaque();
  }
  out.MoveTo(picture);
  return result;
}

StampResult Stamper::Stamp(ImageBuffer& picture, const ProgressText& progress) {
  if (IsDeep(picture.PixelFormat())) return StampDeep(picture, progress);
  view_.TakePicture(picture);
  StampOptions options = options_;
  options.mergeObjects = true;
  StampResult result = AddCopyright(view_, options, progress);
  if (!view_.Objects().DrawingList().empty()) view_.Objects().DeleteAllObjects();
  view_.ReleasePicture(picture);
  return result;
}

std::optional<MarkRect> Stamper::MarkArea(int width, int height) {
  StampOptions options = options_;
  const int band = options.addFrame ? 2 * kFrameBand : 0;
  const int W = width + band, H = height + band;
  if (options.mark.Placed()) {
    MarkPlan plan;
    if (!PlanPlacedMark(options, W, H, plan)) return std::nullopt;
    return plan.area;
  }
  if (options.useObjects) {
    const std::string text = EffectiveText(options, kObjectFallbackText);
    SetUpTemplate(view_, options, text, width, W, H, {});
    const marking::ObjectRecord& box = *view_.Objects().Find(marking::kTemplateHandle);
    // What the renderer may touch around the box: pen, two pixels of
    // smoothing, and the shadow's blur and offset at the supersampled scale.
    const marking::SoftShadowSettings& shadow = box.softShadow;
    const int margin = shadow.Enabled ? (marking::SoftShadowMargin(shadow.OffsetX * 2, shadow.OffsetY * 2,
                                                                   shadow.Radius * 2) + 1) / 2 + 1
                                      : 0;
    const int grow = std::max(box.penWidth, 1) + 2 + margin;
    const marking::RenderSettings& settings = view_.Settings();
    const int factor = settings.objSupersample && !settings.rendererPresent && options.antialias ? 2 : 1;
    const auto [first, last] = DrawnColumns(box, factor, factor > 1);
    return ClipToPicture(first - grow, std::min(box.top, box.bottom) - grow, last + grow,
                         std::max(box.top, box.bottom) + grow, W, H);
  }
  const std::string text = EffectiveText(options, kRasterFallbackText);
  const platform::TextExtent extent = Measure(LayerFont(options, width), text);
  return TextLayerBox(extent, LayerTextX(options), LayerTextY(options, H), W, H);
}

StampResult Stamper::StampPart(ImageBuffer& part, int pictureWidth, int pictureHeight, int left, int top) {
  StampOptions options = options_;
  options.mergeObjects = true;
  StampResult result;
  const int band = options.addFrame ? 2 * kFrameBand : 0;
  if (options.mark.Placed()) {
    MarkPlan plan;
    std::string error;
    if (!PlanPlacedMark(options, pictureWidth + band, pictureHeight + band, plan))
      result.Fail(plan.error);
    else if (!ApplyMark(plan, part, left, top, error))
      result.Fail(error);
    return result;
  }
  const Layout layout{pictureWidth, pictureHeight, left, top, options.addFrame};
  view_.TakePicture(part);
  result = options.useObjects ? ObjectProcedure(view_, options, {}, layout) : LayerProcedure(view_, options, {}, layout);
  if (!view_.Objects().DrawingList().empty()) view_.Objects().DeleteAllObjects();
  view_.ReleasePicture(part);
  return result;
}

}  // namespace lumastamp::stamping

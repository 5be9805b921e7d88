#include "app/stamping/stamping.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/draw_canvas.h"
#include "platform/fonts.h"

namespace lumastamp::stamping {

using image::ImageBuffer;
using marking::VectorView;

namespace {

constexpr int kFrameBand = 80;
constexpr int kMinTextCell = 6;   // below this no notice is readable
constexpr int kMinVisible = 4;    // a box thinner than this shows nothing useful
constexpr int kScreenDpi = 96;    // point sizes were designed for this screen

void Say(const ProgressText& progress, const char* text) {
  if (progress) progress(text);
}

int PointsToPixels(int points) { return int(std::lround(points * double(kScreenDpi) / 72.0)); }

platform::TextExtent Measure(const platform::FontRequest& font, const std::string& text) {
  platform::PlatformBitmap scratch;
  scratch.Create(1, 1, platform::BitmapFormat::Gray8);
  platform::DrawCanvas canvas(scratch, false, false);
  if (!canvas.SetFont(font)) return {};
  return canvas.MeasureText(text);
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

// The notice's box, in picture pixels; height is the whole box, whose text
// cell is one pixel less.
struct Box {
  int left, top, width, height;
};

// Keeps the box on the canvas: pictures smaller than the designed placement
// get the notice inside them instead of nowhere.
Box KeepOnCanvas(Box box, int W, int H) {
  if (box.left > W - kMinVisible) box.left = W / 20;
  if (box.top + box.height > H) box.top = std::max(0, H - box.height);
  box.top = std::max(box.top, 0);
  box.height = std::min(box.height, H - box.top);
  box.width = std::min(box.width, W - box.left);
  return box;
}

std::string SizeText(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

marking::FontDescription ObjectFont(const StampOptions& options) {
  marking::FontDescription font;
  font.SetFaceName(options.fontFamily);
  font.height = options.fontPoints > 0 ? -PointsToPixels(options.fontPoints) : 0;
  font.italic = 1;  // the notice is set in italics
  font.weight = options.bold ? 700 : 400;
  return font;
}

platform::FontRequest RequestOf(const marking::FontDescription& font, int height) {
  platform::FontRequest request;
  request.family = font.FaceName();
  request.height = height;
  request.weight = font.weight;
  request.italic = font.italic != 0;
  return request;
}

// Sizes the object's box so the whole text fits: widen it up to the canvas
// edge, then shrink the text. Returns false when nothing readable fits.
bool FitObjectBox(Box& box, marking::FontDescription& font, const std::string& text, int W, int H,
                  StampResult& result) {
  if (font.height != 0) {
    const int cell = Measure(RequestOf(font, font.height), text).height;
    box.height = std::max(box.height, cell + 1);
  }
  box = KeepOnCanvas(box, W, H);
  auto textWidth = [&] { return Measure(RequestOf(font, font.height != 0 ? font.height : box.height - 1), text).width; };
  int width = textWidth();
  if (width > box.width) box.width = std::min(width + 2, W - box.left);
  if (width > box.width && width > 0) {
    const double scale = double(box.width - 2) / width;
    if (font.height != 0) {
      font.height = std::min(-1, int(std::floor(font.height * scale)));
      box.height = std::max(kMinTextCell, Measure(RequestOf(font, font.height), text).height) + 1;
    } else {
      box.height = std::max(kMinTextCell, int(std::floor((box.height - 1) * scale))) + 1;
    }
    if (textWidth() > box.width)
      result.warnings.push_back("the text is wider than the " + SizeText(W, H) + " picture and is cut at its edge");
  }
  if (box.width < kMinVisible || box.height < kMinVisible) {
    result.Fail("the " + SizeText(W, H) + " picture is too small to carry the notice");
    return false;
  }
  return true;
}

void SetTemplate(VectorView& view, const StampOptions& options, const Box& box, const std::string& text,
                 const marking::FontDescription& font, const ProgressText& progress) {
  marking::ObjectStore& objects = view.Objects();
  const int t = marking::kTemplateHandle;
  objects.ObjLeft(t, box.left);
  objects.ObjTop(t, box.top);
  objects.ObjWidth(t, box.width);
  objects.ObjHeight(t, box.height);
  objects.ObjTextAutoSize(t, true);
  objects.ObjText(t, text);
  Say(progress, step::kSettingObject);
  objects.ObjTransparency(t, 255);
  objects.ObjPenColor(t, options.textColor);
  objects.ObjBrushColor(t, options.textColor);
  objects.ObjBrushStyle(t, platform::BrushStyle::Clear);
  objects.ObjPenStyle(t, platform::PenStyle::Clear);
  Say(progress, step::kSettingText);
  objects.ObjFont(t, font, options.textColor);
  Say(progress, step::kSettingFont);
  if (options.softShadow) {
    view.SetObjSupersample(true);
    objects.ObjSoftShadow(t)->Enabled = true;
  } else {
    objects.ObjSoftShadow(t)->Enabled = false;
  }
}

}  // namespace

void DrawFrameRings(ImageBuffer& picture, int w, int h) {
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
    const int right = int(right0 - k) - 1, bottom = int(bottom0 - k) - 1;
    picture.FillRect(k, k, right, k, value);
    picture.FillRect(k, bottom, right, bottom, value);
    picture.FillRect(k, k, k, bottom, value);
    picture.FillRect(right, k, right, bottom, value);
  }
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

StampResult AddCopyrightObject(VectorView& view, StampOptions& options, const ProgressText& progress) {
  StampResult result;
  if (!CheckFonts(result)) return result;
  ImageBuffer& picture = view.CurrentImage();
  const int w = picture.Width(), h = picture.Height();
  Say(progress, step::kDrawing);
  if (options.addFrame && !AddFrame(view, w, h, progress, result)) return result;
  Say(progress, step::kAddingCopyright);
  const std::string text = EffectiveText(options, kObjectFallbackText);
  view.ObjectInteraction |= marking::kInteractionSelectObjects;
  view.ObjCenterGrip = false;
  view.Objects().ObjKind(marking::kTemplateHandle, marking::okText);

  const int W = view.CurrentImage().Width(), H = view.CurrentImage().Height();
  // The designed placement: under the picture in the margin, or over its top left.
  Box box = options.inMargin ? Box{kFrameBand, H - 60, w - 2 * kFrameBand, 32}
                             : Box{110, 110, w - 2 * kFrameBand, 60};
  marking::FontDescription font = ObjectFont(options);
  if (!FitObjectBox(box, font, text, W, H, result)) return result;
  SetTemplate(view, options, box, text, font, progress);
  Say(progress, step::kAddingObject);
  view.Objects().AddObject();
  if (options.mergeObjects) {
    std::string error;
    if (!MergeObjects(view, options.antialias, error)) result.Fail(error);
  }
  return result;
}

namespace {

// The glyphs' coverage becomes the layer's alpha over a plane of the text
// colour: any text colour stays visible (white included), edges blend into
// the picture instead of into a white cell, and nothing else of the layer
// covers the picture.
bool DrawTextLayer(ImageBuffer& layer, const platform::FontRequest& font, const std::string& text,
                   platform::ColorValue colour, int offsetX, int offsetY, StampResult& result) {
  platform::PlatformBitmap coverage;
  if (!coverage.Create(layer.Width(), layer.Height(), platform::BitmapFormat::Gray8)) {
    result.Fail("not enough memory for the text layer");
    return false;
  }
  {
    platform::DrawCanvas canvas(coverage, false, false);
    canvas.FillRect(0, 0, layer.Width() - 1, layer.Height() - 1, 0);
    canvas.SetFont(font);
    canvas.TextOut(offsetX, offsetY, text, 0xFFFFFF);
  }
  layer.Fill(colour);
  ImageBuffer& alpha = layer.AlphaChannel();
  bool any = false;
  for (int y = 0; y < layer.Height(); ++y) {
    std::memcpy(alpha.Scanline(y), coverage.ScanLine(y), std::size_t(layer.Width()));
    const std::uint8_t* row = coverage.ScanLine(y);
    any = any || std::any_of(row, row + layer.Width(), [](std::uint8_t v) { return v != 0; });
  }
  alpha.CheckAllOpaque();
  if (!any) result.Fail("the notice came out empty: no glyph of the text could be drawn");
  return any;
}

}  // namespace

StampResult AddCopyrightLayer(VectorView& view, StampOptions& options, const ProgressText& progress) {
  StampResult result;
  if (view.IsEmptyView() && view.Picture().IsEmpty()) {
    result.Fail("there is no picture to stamp");
    return result;
  }
  if (!CheckFonts(result)) return result;
  const int w = view.CurrentImage().Width(), h = view.CurrentImage().Height();
  Say(progress, step::kDrawing);
  if (options.addFrame && !AddFrame(view, w, h, progress, result)) return result;
  Say(progress, step::kAddingLayer);
  const int W = view.CurrentImage().Width(), H = view.CurrentImage().Height();

  platform::FontRequest font;
  font.family = options.fontFamily;
  font.height = -PointsToPixels(options.fontPoints > 0 ? options.fontPoints : (w <= 2000 ? 24 : 48));
  font.weight = 700;
  font.italic = true;
  Say(progress, step::kAddingCopyright);
  const std::string text = EffectiveText(options, kRasterFallbackText);

  platform::TextExtent extent = Measure(font, text);
  Box box = options.inMargin ? Box{70, H - 60, extent.width, extent.height} : Box{100, 80, extent.width, extent.height};
  box = KeepOnCanvas(box, W, H);
  if (extent.width > box.width && extent.width > 0) {
    font.height = std::min(-kMinTextCell, int(std::floor(font.height * double(box.width) / extent.width)));
    extent = Measure(font, text);
    if (extent.width > box.width)
      result.warnings.push_back("the text is wider than the " + SizeText(W, H) + " picture and is cut at its edge");
    box.height = std::min(extent.height, H - box.top);
  }
  if (box.width < kMinVisible || box.height < kMinVisible) {
    result.Fail("the " + SizeText(W, H) + " picture is too small to carry the notice");
    return result;
  }
  const int layerIndex = view.AddLayer(box.left, box.top, box.width, box.height, image::pf24RGB);
  if (layerIndex < 0) {
    result.Fail(view.Layers().LastError());
    return result;
  }
  if (!DrawTextLayer(view.CurrentImage(), font, text, options.textColor, 0, 0, result)) {
    view.MergeLayers(0, layerIndex, true);  // leaves the picture as it was: the layer is all transparent
    return result;
  }
  Say(progress, step::kMergingLayers);
  if (!view.MergeLayers(0, layerIndex, true)) result.Fail(view.LastError());
  return result;
}

StampResult AddCopyright(VectorView& view, StampOptions& options, const ProgressText& progress) {
  if (view.Picture().IsEmpty()) {
    StampResult result;
    result.Fail("there is no picture to stamp");
    return result;
  }
  return options.useObjects ? AddCopyrightObject(view, options, progress) : AddCopyrightLayer(view, options, progress);
}

bool MergeObjects(VectorView& view, bool antialias, std::string& error) {
  if (!view.FlattenObjects(antialias)) {
    error = view.LastError();
    return false;
  }
  view.Objects().DeleteAllObjects();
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

StampResult Stamper::Stamp(ImageBuffer& picture, const ProgressText& progress) {
  view_.TakePicture(picture);
  StampOptions options = options_;
  options.mergeObjects = true;
  StampResult result = AddCopyright(view_, options, progress);
  if (!view_.Objects().DrawingList().empty()) view_.Objects().DeleteAllObjects();
  view_.ReleasePicture(picture);
  return result;
}

}  // namespace lumastamp::stamping

/*
 * Keeps an ordered stack of bitmap layers whose entry 0 is the picture, tracks which layer is
 * current, and flattens two layers into one. AddLayer appends a layer filled with Background and
 * makes it current, while SelectLayer and RemoveLayer move the current index. MergeLayers chooses
 * between ComposeInPlace, which blends the upper layer straight into an alpha-free picture when it
 * fits inside it, and Compose. Compose builds a new 24-bit image over the union of both
 * rectangles, with an optional mask layer, and then moves it into the lower layer's buffer.
 * Failures leave a message in lastError_.
 */
#include "marking/layers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/resample.h"
#include "marking/pixel_rows.h"

namespace lumastamp::marking {

using image::ImageBuffer;

// Starts with one layer, the picture, so layers_ is never empty and current_ = 0 indexes it. The
// picture's two behaviour bytes are set opposite to a new Layer's defaults of (1, 0).
LayerStack::LayerStack() {
  layers_.emplace_back();
  layers_[0].behaviour1 = 0;
  layers_[0].behaviour2 = 1;
}

// Takes the size and format of the current layer, not the picture, at origin (0, 0). A layer added
// while a small text layer is current gets that small size.
int LayerStack::AddLayer() {
  ImageBuffer& current = CurrentImage();
  return AddLayer(0, 0, current.Width(), current.Height(), current.PixelFormat());
}

int LayerStack::AddLayer(int x, int y, int width, int height, image::PixelFormatCode format) {
  // Cleared first so a success leaves no stale message from an earlier call.
  lastError_.clear();
  Layer layer;
  const ImageBuffer& current = CurrentImage();
  // The location is set before Allocate, so the allocation is made with the current image's
  // storage kind already in place.
  layer.image->SetLocation(current.Location());
  // On failure the new layer is dropped, the stack and current_ stay as they were, and -1 is
  // returned.
  if (!layer.image->Allocate(width, height, format)) {
    lastError_ = "cannot allocate a " + std::to_string(width) + " x " + std::to_string(height) + " layer";
    return -1;
  }
  // The palette is copied only when the formats match.
  if (format == current.PixelFormat()) current.CopyPaletteTo(*layer.image);
  layer.x = x;
  layer.y = y;
  // Filling and then dropping alpha leaves a fully opaque layer of the background colour.
  layer.image->Fill(Background);
  layer.image->RemoveAlphaChannel();
  layers_.push_back(std::move(layer));
  // A new layer is always appended last and becomes current.
  current_ = int(layers_.size()) - 1;
  return current_;
}

void LayerStack::SelectLayer(int index) {
  // Out-of-range indexes and the already current one are ignored.
  if (index < 0 || index >= LayersCount() || index == current_) return;
  while (index > 0 && !layers_[std::size_t(index)].selectable) --index;
  // The walk passes unselectable layers downward and stops at layer 0 whatever its flag. With
  // layers 2 and 3 unselectable, SelectLayer(3) makes 1 current.
  current_ = index;
}

void LayerStack::RemoveLayer(int index) {
  // Index 0, the picture, can never be removed.
  if (index < 1 || index >= LayersCount()) return;
  layers_.erase(layers_.begin() + index);
  // Clamp to the new last index, then move any current index at or above the removed one to just
  // below it. With 4 layers, current 3 and RemoveLayer(2): the clamp gives 2, and since 2 >= 2 the
  // result is 1.
  current_ = std::min(current_, LayersCount() - 1);
  if (current_ >= index) current_ = index - 1;
}

namespace {

// A layer whose displayed size differs from its image is composed at the
// displayed size.
const ImageBuffer& Displayed(const Layer& layer, ImageBuffer& scratch) {
  // With no resize needed the layer's own image is used. Otherwise it is resized into scratch:
  // linear for 24-bit RGB, nearest-neighbour for any other format.
  if (layer.DisplayWidth() == layer.image->Width() && layer.DisplayHeight() == layer.image->Height()) return *layer.image;
  const bool ok = layer.image->PixelFormat() == image::pf24RGB
                      ? image::ResizeLinear(*layer.image, scratch, layer.DisplayWidth(), layer.DisplayHeight())
                      : image::ResizeNearest(*layer.image, scratch, layer.DisplayWidth(), layer.DisplayHeight());
  // A failed resize falls back to the unscaled image, so composing still goes on at the image's
  // own size.
  return ok ? scratch : *layer.image;
}

// Half-open test: a point at left + w or top + h is outside.
bool Inside(int x, int y, int left, int top, int w, int h) { return x >= left && y >= top && x < left + w && y < top + h; }

// Rounds to nearest and clamps, so 255.6 gives 255 and -0.4 gives 0.
std::uint8_t RoundChannel(double v) { return std::uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0)); }

}  // namespace

// The picture without alpha under a layer that lies inside it: outside the
// layer every result pixel is the picture's own at full alpha, so only the
// layer's rectangle needs composing.
bool LayerStack::ComposeInPlace(Layer& lo, const Layer& hi) {
  ImageBuffer& picture = *lo.image;
  if (picture.PixelFormat() != image::pf24RGB) {
    // A platform bitmap that is not 1-bit grey is moved to memory storage before its format is
    // changed.
    if (picture.Location() == image::locPlatformBitmap && picture.PixelFormat() != image::pf1g)
      picture.SetLocation(image::locMemory);
    picture.SetPixelFormat(image::pf24RGB);
    // SetPixelFormat reports nothing, so the format is read back to see whether the conversion
    // took.
    if (picture.PixelFormat() != image::pf24RGB) {
      lastError_ = "cannot convert the picture to 24-bit colour for the layer merge";
      return false;
    }
  }
  const ImageBuffer& top = *hi.image;
  const int w = top.Width();
  // One colour row and one alpha row, sized to the layer's width, are reused for every row.
  std::vector<std::uint8_t> colour(std::size_t(w) * 3);
  std::vector<std::uint8_t> alpha(static_cast<std::size_t>(w));
  RowReader24 reader;
  for (int y = 0; y < top.Height(); ++y) {
    if (!reader.Read(top, y, 0, w, colour.data())) {
      lastError_ = "cannot read the layer's pixels";
      return false;
    }
    ReadAlphaRow(top, y, 0, w, alpha.data());
    // The offset by (hi.x, hi.y) needs the layer to lie inside the picture, which MergeLayers
    // checks before choosing this path.
    std::uint8_t* row = picture.Scanline(hi.y + y) + 3 * std::size_t(hi.x);
    for (int x = 0; x < w; ++x) {
      // Effective alpha is the smaller of pixel alpha and layer transparency. Pixel 200 with
      // transparency 128 gives 128/255 ≈ 0.502, so colour 200 over 100 becomes 200·0.502 +
      // 100·0.498 = 150.2, rounded to 150.
      const double a2 = std::min<int>(alpha[std::size_t(x)], hi.transparency) / 255.0;
      // A fully transparent pixel leaves the picture's pixel untouched.
      if (a2 == 0) continue;
      for (int c = 0; c < 3; ++c) row[3 * x + c] = RoundChannel(colour[3 * std::size_t(x) + c] * a2 + row[3 * x + c] * (1 - a2));
    }
  }
  return true;
}

bool LayerStack::Compose(const Layer& lo, const Layer& hi, const Layer* maskLayer, bool loIsPicture, Layer& result) {
  ImageBuffer loScratch, hiScratch, maskScratch;
  const ImageBuffer& loImage = Displayed(lo, loScratch);
  const ImageBuffer& hiImage = Displayed(hi, hiScratch);
  const ImageBuffer* maskImage = maskLayer ? &Displayed(*maskLayer, maskScratch) : nullptr;
  const int loW = loImage.Width(), loH = loImage.Height(), hiW = hiImage.Width(), hiH = hiImage.Height();
  // When lo is the picture, the origin stays at (0, 0) so the result keeps picture coordinates.
  // Otherwise the origin is the union's top-left corner.
  const int originX = loIsPicture ? 0 : std::min(lo.x, hi.x), originY = loIsPicture ? 0 : std::min(lo.y, hi.y);
  // 64-bit sums keep x + width from overflowing int. With lo at (0,0) sized 100×80 and hi at
  // (90,70) sized 20×20: right 110, bottom 90, so the result is 110×90.
  const std::int64_t right = std::max<std::int64_t>(std::int64_t(lo.x) + loW, std::int64_t(hi.x) + hiW);
  const std::int64_t bottom = std::max<std::int64_t>(std::int64_t(lo.y) + loH, std::int64_t(hi.y) + hiH);
  const std::int64_t width = right - originX, height = bottom - originY;
  // Empty extents and extents beyond int are rejected before any allocation is tried.
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX ||
      !result.image->Allocate(int(width), int(height), image::pf24RGB)) {
    lastError_ = "cannot allocate the merged layer";
    return false;
  }
  ImageBuffer& out = *result.image;
  ImageBuffer& outAlpha = out.AlphaChannel();
  // Resolved once; pixels covered by neither layer get this colour with alpha 0.
  const platform::ColorValue bg = platform::ResolveColor(Background);
  std::vector<std::uint8_t> loRow(std::size_t(loW) * 3), hiRow(std::size_t(hiW) * 3);
  std::vector<std::uint8_t> loA(static_cast<std::size_t>(loW)), hiA(static_cast<std::size_t>(hiW));
  RowReader24 reader;
  for (int oy = 0; oy < int(height); ++oy) {
    const int gy = oy + originY;
    // Rows are read only where this output row crosses each layer. The buffers are indexed only
    // when inLo or inHi is true, so leftover data from earlier rows is never used.
    const bool loRowIn = gy >= lo.y && gy < lo.y + loH, hiRowIn = gy >= hi.y && gy < hi.y + hiH;
    if (loRowIn) {
      reader.Read(loImage, gy - lo.y, 0, loW, loRow.data());
      ReadAlphaRow(loImage, gy - lo.y, 0, loW, loA.data());
    }
    if (hiRowIn) {
      reader.Read(hiImage, gy - hi.y, 0, hiW, hiRow.data());
      ReadAlphaRow(hiImage, gy - hi.y, 0, hiW, hiA.data());
    }
    std::uint8_t* o = out.Scanline(oy);
    std::uint8_t* oa = outAlpha.Scanline(oy);
    for (int ox = 0; ox < int(width); ++ox) {
      const int gx = ox + originX;
      const bool inLo = loRowIn && gx >= lo.x && gx < lo.x + loW;
      const bool inHi = hiRowIn && gx >= hi.x && gx < hi.x + hiW;
      // The upper pixel's alpha is capped by the layer's transparency before the mask applies.
      int hiAlpha = inHi ? std::min<int>(hiA[std::size_t(gx - hi.x)], hi.transparency) : 0;
      // The mask acts only where the upper layer covers the point. Outside the mask's rectangle
      // the upper pixel becomes fully transparent; inside it, its alpha is capped by the mask
      // pixel's 8-bit value.
      if (inHi && maskImage) {
        const int mx = gx - maskLayer->x, my = gy - maskLayer->y;
        hiAlpha = Inside(gx, gy, maskLayer->x, maskLayer->y, maskImage->Width(), maskImage->Height())
                      ? std::min<int>(hiAlpha, maskImage->Pixel8(mx, my))
                      : 0;
      }
      const int loAlpha = inLo ? std::min<int>(loA[std::size_t(gx - lo.x)], lo.transparency) : 0;
      const std::uint8_t* cl = inLo ? &loRow[3 * std::size_t(gx - lo.x)] : nullptr;
      const std::uint8_t* ch = inHi ? &hiRow[3 * std::size_t(gx - hi.x)] : nullptr;
      std::uint8_t* px = o + 3 * ox;
      if (!inLo && !inHi) {
        px[0] = platform::BlueOf(bg);
        px[1] = platform::GreenOf(bg);
        px[2] = platform::RedOf(bg);
        oa[ox] = 0;
      } else if (!inHi) {
        std::copy(cl, cl + 3, px);
        oa[ox] = std::uint8_t(loAlpha);
      } else if (!inLo) {
        std::copy(ch, ch + 3, px);
        oa[ox] = std::uint8_t(hiAlpha);
      } else {
        // Over-blend: A = a2 + (1 − a2)·a1, with colours weighted by a2 and t and divided by A.
        // For a1 = 1, a2 = 0.5, hi 200 over lo 100: t = 0.5 and A = 1, giving 150 at alpha 255.
        // When A = 0 the upper colour is kept at alpha 0.
        const double a1 = loAlpha / 255.0, a2 = hiAlpha / 255.0;
        const double t = (1 - a2) * a1, A = a2 + t;
        for (int c = 0; c < 3; ++c) px[c] = A != 0 ? RoundChannel((ch[c] * a2 + cl[c] * t) / A) : ch[c];
        oa[ox] = RoundChannel(A * 255);
      }
    }
  }
  // When every pixel ends up opaque, the alpha plane is dropped.
  if (outAlpha.CheckAllOpaque()) out.RemoveAlphaChannel();
  return true;
}

bool LayerStack::MergeLayers(int first, int second, bool removeSecond) {
  lastError_.clear();
  // Both indexes must exist and differ. Their order does not matter, because the result always
  // goes to the lower index.
  if (first < 0 || second < 0 || first >= LayersCount() || second >= LayersCount() || first == second) {
    lastError_ = "no such layers to merge";
    return false;
  }
  const int lo = std::min(first, second), hi = std::max(first, second);
  Layer& low = layers_[std::size_t(lo)];
  const Layer& high = layers_[std::size_t(hi)];
  // A mask is the layer directly above hi with its mask flag set. It is used by Compose and erased
  // together with hi when removeSecond is true.
  const bool hasMask = hi + 1 < LayersCount() && layers_[std::size_t(hi + 1)].mask;
  const bool sameSize = low.DisplayWidth() == low.image->Width() && low.DisplayHeight() == low.image->Height() &&
                        high.DisplayWidth() == high.image->Width() && high.DisplayHeight() == high.image->Height();
  // 64-bit sums keep the right and bottom edges from overflowing in the fit test.
  const bool inside = high.x >= 0 && high.y >= 0 && std::int64_t(high.x) + high.image->Width() <= low.image->Width() &&
                      std::int64_t(high.y) + high.image->Height() <= low.image->Height();
  // The in-place path needs: the picture underneath, no alpha on it, full transparency, no mask,
  // no display scaling, the upper layer fully inside, normal blend operation and the picture at
  // (0, 0). Anything else goes through Compose.
  const bool inPlace = lo == 0 && !low.image->HasAlphaChannel() && low.transparency >= 255 && !hasMask && sameSize &&
                       inside && high.operation == 0 && low.x == 0 && low.y == 0;
  if (inPlace) {
    if (!ComposeInPlace(low, high)) return false;
  } else {
    Layer result;
    if (!Compose(low, high, hasMask ? &layers_[std::size_t(hi + 1)] : nullptr, lo == 0, result)) return false;
    // A merge above the picture is placed at the union's top-left, matching the origin that
    // Compose used.
    if (lo > 0) {
      result.x = std::min(low.x, high.x);
      result.y = std::min(low.y, high.y);
    }
    result.behaviour1 = low.behaviour1;
    result.behaviour2 = low.behaviour2;
    result.selectable = low.selectable;
    // The picture buffer keeps its identity: callers hold on to layer 0.
    result.image->MoveTo(*low.image);
    // The displayed size resets to the new image's own size. The result's position is taken over,
    // and transparency goes to 255 because the lower layer's transparency is already baked into
    // the result's alpha.
    low.width = low.height = 0;
    low.x = result.x;
    low.y = result.y;
    low.transparency = 255;
  }
  // Erases hi and, when present, the mask above it. With removeSecond false, both stay in the
  // stack.
  if (removeSecond) layers_.erase(layers_.begin() + hi, layers_.begin() + hi + (hasMask ? 2 : 1));
  // The lower index becomes current whether or not the upper layer was removed.
  current_ = lo;
  return true;
}

}  // namespace lumastamp::marking

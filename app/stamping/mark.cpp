/*
 * Draws a text notice into its own 24-bit bitmap with alpha, places it on a picture and blends it
 * in, in the picture's stored pixel layout. PlanMark builds the plan and caches it per thread:
 * glyph coverage drawn at the tile angle, an outline grown by dilation, a shadow blurred from it,
 * the layers composed and mapped to the stored orientation, then one place or a tiled lattice of
 * places with their clipped union. ApplyMark blends that plan into a target whose origin sits at
 * (left, top) in the stored picture, so a buffer holding part of the picture gets its share.
 */
#include "app/stamping/mark.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "platform/draw_canvas.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::stamping {

namespace {

// The window's distances: 80 pixels in from the left, the 32-pixel box 60
// pixels above the bottom; or the 60-pixel box at (110, 110).
constexpr int kMarginBoxLeft = 80, kMarginBoxRise = 60, kMarginBoxHeight = 32;
constexpr int kCornerBoxOffset = 110, kCornerBoxHeight = 60;
// The soft shadow spreads this far around the glyphs (three box blurs).
constexpr int kShadowBlurRadius = 2, kShadowPasses = 3;
// Three passes of radius 2 spread the shadow up to 6 pixels, which RenderPlan adds to the padding
// so the blur is not cut off at the bitmap's edge.
constexpr int kShadowReach = kShadowBlurRadius * kShadowPasses;
// Tiling stops at this many repeats so a tiny text on a huge picture stays
// a bounded amount of work.
constexpr std::int64_t kMaxTiles = 20000;
// A notice larger than this (in pixels of its own bitmap) is refused: it
// could only come from a size far beyond any picture.
constexpr std::int64_t kMaxMarkPixels = std::int64_t(64) << 20;

struct NamedAnchor {
  const char* name;
  Anchor anchor;
};
// Lookups take the first match, so AnchorFromName accepts "centre" but AnchorName returns
// "center".
constexpr NamedAnchor kAnchors[] = {
    {"top-left", Anchor::TopLeft},       {"top", Anchor::Top},       {"top-right", Anchor::TopRight},
    {"left", Anchor::Left},              {"center", Anchor::Center}, {"right", Anchor::Right},
    {"bottom-left", Anchor::BottomLeft}, {"bottom", Anchor::Bottom}, {"bottom-right", Anchor::BottomRight},
    {"centre", Anchor::Center},
};

// Planes of a mark being built: coverage of the glyphs, the outline and the
// shadow, each 0..255, all of one size.
struct Planes {
  int width = 0, height = 0;
  platform::TextExtent extent;  // of the text before it is turned
  std::vector<std::uint8_t> text, outline, shadow;
  // Row-major; the size_t cast keeps y * width from overflowing int.
  std::uint8_t& At(std::vector<std::uint8_t>& plane, int x, int y) { return plane[std::size_t(y) * width + x]; }
};

// Disc dilation of the glyph coverage: a pixel takes the strongest
// coverage within `radius`. Each row of the disc is a sliding maximum along
// a source row, so the cost grows with the radius, not with its square.
std::vector<std::uint8_t> Dilate(const Planes& planes, int radius) {
  const int w = planes.width, h = planes.height;
  std::vector<std::uint8_t> out(planes.text.size(), 0);
  // The queue holds at most one index per column.
  std::vector<int> window(std::size_t(w) + 1);
  for (int dy = -radius; dy <= radius; ++dy) {
    // Half-width of the disc's row at height dy: for radius 3 and dy 2, sqrt(5) truncates to 2.
    const int half = int(std::sqrt(double(radius) * radius - double(dy) * dy));
    // Only rows y whose source row y + dy lies inside the plane.
    for (int y = std::max(0, -dy); y < std::min(h, h - dy); ++y) {
      const std::uint8_t* src = &planes.text[std::size_t(y + dy) * w];
      std::uint8_t* dst = &out[std::size_t(y) * w];
      // Monotonic queue of column indices with falling coverage.
      std::size_t head = 0, tail = 0;
      int next = 0;
      for (int x = 0; x < w; ++x) {
        // Columns up to x + half enter the queue, each dropping the weaker or equal entries behind
        // it, so the head holds the row's maximum in the window.
        for (; next < w && next <= x + half; ++next) {
          while (tail > head && src[window[tail - 1]] <= src[next]) --tail;
          window[tail++] = next;
        }
        while (window[head] < x - half) ++head;
        // Each disc row adds its maximum, so the result is the maximum over the whole disc.
        dst[x] = std::max(dst[x], src[window[head]]);
      }
    }
  }
  return out;
}

// One box pass along rows (step 1) or columns (step = width) with a
// running sum; samples past the edges repeat the edge.
void BoxPass(const std::uint8_t* src, std::uint8_t* dst, int length, std::size_t step, int radius) {
  // The running sum covers span samples and the quotient truncates; with radius 2, a lone 255
  // among zeros becomes 51 in five places.
  const int span = 2 * radius + 1;
  auto at = [&](int i) { return int(src[std::size_t(std::clamp(i, 0, length - 1)) * step]); };
  int sum = 0;
  for (int k = -radius; k <= radius; ++k) sum += at(k);
  for (int i = 0; i < length; ++i) {
    dst[std::size_t(i) * step] = std::uint8_t(sum / span);
    // Slides the window one step: the sample entering on the right is added and the one leaving on
    // the left is taken off, both clamped to the edges.
    sum += at(i + radius + 1) - at(i - radius);
  }
}

void BoxBlur(std::vector<std::uint8_t>& plane, int width, int height, int radius) {
  std::vector<std::uint8_t> tmp(plane.size());
  // Rows go into tmp, then columns go back into the plane: two one-dimensional passes make the
  // square box.
  for (int y = 0; y < height; ++y)
    BoxPass(&plane[std::size_t(y) * width], &tmp[std::size_t(y) * width], width, 1, radius);
  for (int x = 0; x < width; ++x) BoxPass(&tmp[std::size_t(x)], &plane[std::size_t(x)], height, std::size_t(width), radius);
}

// Integer over with rounding: alpha 255 gives top, alpha 0 gives bottom, and top 255 over 0 at
// alpha 128 gives (32640 + 127) / 255 = 128.
std::uint8_t Over(int top, int bottom, int alpha) { return std::uint8_t((top * alpha + bottom * (255 - alpha) + 127) / 255); }

// Glyph coverage of the text turned by `angle` degrees, with room for the
// outline and shadow around it.
bool RenderCoverage(const MarkStyle& style, int textHeight, double angle, int pad, Planes& planes,
                    std::string& error) {
  platform::FontRequest font;
  font.family = style.fontFamily;
  font.height = textHeight;  // cell height, so --size is what the eye measures
  font.weight = style.weight;
  font.italic = style.italic;
  font.quality = style.antialias ? platform::FontQuality::Antialiased : platform::FontQuality::NonAntialiased;
  platform::TextExtent& extent = planes.extent;
  if (!platform::MeasureText(font, style.text, extent)) {
    error = "cannot draw text: the font system is not running";
    return false;
  }
  if (extent.width <= 0 || extent.height <= 0) {
    error = "the notice has no visible text";
    return false;
  }
  const double a = angle * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
  // Corners of the cell turned as the canvas turns it (anticlockwise on screen).
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (const auto& [x, y] : std::array<std::pair<double, double>, 4>{
           {{0, 0}, {double(extent.width), 0}, {0, double(extent.height)}, {double(extent.width), double(extent.height)}}}) {
    // At 90 degrees the corner (width, 0) goes to (0, -width), so the turned box is height wide
    // and width tall, and minY is -width.
    const double u = x * c + y * s, v = -x * s + y * c;
    minX = std::min(minX, u), maxX = std::max(maxX, u), minY = std::min(minY, v), maxY = std::max(maxY, v);
  }
  // The bitmap is the turned box rounded up, plus pad on every side.
  planes.width = int(std::ceil(maxX - minX)) + 2 * pad;
  planes.height = int(std::ceil(maxY - minY)) + 2 * pad;
  platform::PlatformBitmap bitmap;
  // The size is refused before any memory is asked for.
  if (std::int64_t(planes.width) * planes.height > kMaxMarkPixels) {
    error = "the notice would be " + std::to_string(planes.width) + " x " + std::to_string(planes.height) +
            " pixels; use a smaller --size";
    return false;
  }
  if (!image::ImageBuffer::CanAllocate(planes.width, planes.height, image::pf8g) ||
      !bitmap.Create(planes.width, planes.height, platform::BitmapFormat::Gray8)) {
    error = "not enough memory for a " + std::to_string(planes.width) + " x " + std::to_string(planes.height) +
            " notice";
    return false;
  }
  // Cleared to black so that only the drawn text has coverage.
  for (int y = 0; y < planes.height; ++y) std::fill_n(bitmap.ScanLine(y), planes.width, std::uint8_t(0));
  {
    platform::DrawCanvas canvas(bitmap, false, false);
    canvas.SetFont(font);
    // White text makes each gray value equal the coverage. The offset moves the turned cell, whose
    // bounds start at (minX, minY), inside the padded bitmap; the angle goes to the canvas times
    // ten, rounded.
    canvas.TextOut(pad + int(std::lround(-minX)), pad + int(std::lround(-minY)), style.text, 0xFFFFFF,
                   int(std::lround(angle * 10)));
  }
  // Copied row by row into a tightly packed plane of width bytes per row.
  planes.text.resize(std::size_t(planes.width) * planes.height);
  for (int y = 0; y < planes.height; ++y)
    std::copy_n(bitmap.ScanLine(y), planes.width, planes.text.begin() + std::ptrdiff_t(y) * planes.width);
  return true;
}

// Shadow under outline under glyphs, scaled by the opacity, into a 24-bit
// picture with alpha.
bool ComposeMark(Planes& planes, const MarkOptions& options, const MarkStyle& style, image::ImageBuffer& mark) {
  if (!mark.Allocate(planes.width, planes.height, image::pf24RGB)) return false;
  image::ImageBuffer& alpha = mark.AlphaChannel();
  // Both planes are indexed with one width, so an alpha channel of another size is refused.
  if (alpha.Width() != planes.width || alpha.Height() != planes.height) return false;
  const platform::ColorValue text = platform::ResolveColor(style.textColor);
  const platform::ColorValue outline = platform::ResolveColor(options.outlineColor);
  // Opacity is a percentage.
  const int opacity = std::clamp(options.opacity, 0, 100);
  for (int y = 0; y < planes.height; ++y) {
    std::uint8_t* bgr = mark.Scanline(y);
    std::uint8_t* a = alpha.Scanline(y);
    for (int x = 0; x < planes.width; ++x) {
      int b = 0, g = 0, r = 0, cover = 0;
      auto layer = [&](int coverage, platform::ColorValue colour) {
        if (coverage == 0) return;
        // Colour over what lies below, weighted by the layers' own coverage.
        const int total = coverage + cover * (255 - coverage) / 255;
        if (total == 0) return;
        // w is the new layer's share of the combined coverage: text at 128 over a full shadow
        // gives total 128 + 255 * 127 / 255 = 255 and w = 128, so white text comes out at 128 in
        // each channel.
        const int w = coverage * 255 / total;
        // The colour value's low byte is red and bits 16 to 23 are blue; the pixel is stored blue,
        // green, red.
        b = Over(int((colour >> 16) & 0xFF), b, w);
        g = Over(int((colour >> 8) & 0xFF), g, w);
        r = Over(int(colour & 0xFF), r, w);
        cover = total;
      };
      // Layers go bottom to top and absent planes are skipped; the shadow is always black.
      if (!planes.shadow.empty()) layer(planes.At(planes.shadow, x, y), 0x000000);
      if (!planes.outline.empty()) layer(planes.At(planes.outline, x, y), outline);
      layer(planes.At(planes.text, x, y), text);
      bgr[3 * x] = std::uint8_t(b), bgr[3 * x + 1] = std::uint8_t(g), bgr[3 * x + 2] = std::uint8_t(r);
      // Alpha is the combined coverage times the opacity percent, rounded: coverage 255 at opacity
      // 50 gives (12750 + 50) / 100 = 128.
      a[x] = std::uint8_t((cover * opacity + 50) / 100);
    }
  }
  return true;
}

// Maps the upright mark to the stored orientation, pixel by pixel.
bool ToStoredOrientation(const image::ImageBuffer& upright, int orientation, image::ImageBuffer& stored) {
  const int w = upright.Width(), h = upright.Height();
  // Orientations 5 to 8 swap the axes.
  const bool swap = orientation >= 5 && orientation <= 8;
  const int sw = swap ? h : w, sh = swap ? w : h;
  if (!stored.Allocate(sw, sh, image::pf24RGB)) return false;
  image::ImageBuffer& alpha = stored.AlphaChannel();
  // The upright mark comes from ComposeMark, which filled its alpha channel.
  const image::ImageBuffer& uprightAlpha = *upright.AlphaChannelIfAny();
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(sh)), alphaRows(static_cast<std::size_t>(sh));
  for (int y = 0; y < sh; ++y) rows[std::size_t(y)] = stored.Scanline(y), alphaRows[std::size_t(y)] = alpha.Scanline(y);
  // Where the upright pixel (0, 0) goes and how a step right or down moves.
  const MarkRect origin = ToStored({0, 0, 1, 1}, sw, sh, orientation);
  const MarkRect right = ToStored({1, 0, 1, 1}, sw, sh, orientation);
  const MarkRect down = ToStored({0, 1, 1, 1}, sw, sh, orientation);
  // The steps come from mapping three unit rectangles instead of every pixel. For orientation 6
  // and a 3 x 2 mark, the stored picture is 2 x 3: the origin maps to (0, 2), a step right to (0,
  // 1) and a step down to (1, 2), so rx = 0, ry = -1, dx = 1, dy = 0. A one-pixel side takes no
  // step, so its probe outside the mark is never used.
  const int rx = w > 1 ? right.left - origin.left : 0, ry = w > 1 ? right.top - origin.top : 0;
  const int dx = h > 1 ? down.left - origin.left : 0, dy = h > 1 ? down.top - origin.top : 0;
  for (int vy = 0; vy < h; ++vy) {
    const std::uint8_t* src = upright.Scanline(vy);
    const std::uint8_t* srcAlpha = uprightAlpha.Scanline(vy);
    // Start of upright row vy in stored pixels.
    int x = origin.left + vy * dx, y = origin.top + vy * dy;
    for (int vx = 0; vx < w; ++vx, x += rx, y += ry) {
      std::copy_n(src + 3 * vx, 3, rows[std::size_t(y)] + 3 * x);
      alphaRows[std::size_t(y)][x] = srcAlpha[vx];
    }
  }
  return true;
}

MarkRect Clip(const MarkRect& r, int width, int height) {
  const int left = std::max(r.left, 0), top = std::max(r.top, 0);
  // Sums are taken in 64 bits so a far-off rectangle cannot overflow.
  const int right = int(std::min<std::int64_t>(std::int64_t(r.left) + r.width, width));
  const int bottom = int(std::min<std::int64_t>(std::int64_t(r.top) + r.height, height));
  // No overlap gives the empty rectangle.
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

MarkRect Union(const MarkRect& a, const MarkRect& b) {
  // An empty side is ignored, so the first clipped place can be united with an empty area.
  if (a.width == 0 || a.height == 0) return b;
  if (b.width == 0 || b.height == 0) return a;
  const int left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  const int right = std::max(a.left + a.width, b.left + b.width), bottom = std::max(a.top + a.height, b.top + b.height);
  return {left, top, right - left, bottom - top};
}

// Places of the tiles on the shown picture: a lattice along the text's
// direction and across it, every other row shifted by half a step.
std::vector<MarkRect> TilePlaces(int visualWidth, int visualHeight, int markWidth, int markHeight, int textWidth,
                                 int textHeight, int spacing, double angle) {
  const double a = angle * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
  // The steps use the unturned text's size plus the spacing, not the padded bitmap.
  const double along = textWidth + spacing, across = textHeight + spacing;
  // u runs along the text as the canvas turns it (upward on screen for a positive angle), and v
  // runs down across it.
  const double ux = along * c, uy = -along * s;  // along the text
  const double vx = across * s, vy = across * c;  // down across it
  const double cx = visualWidth / 2.0, cy = visualHeight / 2.0;
  // Measured from the picture's centre, this reach covers every corner at any angle, with room for
  // a whole mark beyond.
  const double reach = std::hypot(visualWidth, visualHeight) / 2 + std::hypot(markWidth, markHeight);
  const int nu = int(std::ceil(reach / along)) + 1, nv = int(std::ceil(reach / across)) + 1;
  std::vector<MarkRect> places;
  // Too many tiles gives no places, and RenderPlan reports that: 70 steps each way gives 141 x 141
  // = 19881 places and passes, while 71 gives 143 x 143 = 20449 and does not.
  if (std::int64_t(2 * nu + 1) * (2 * nv + 1) > kMaxTiles) return places;
  for (int j = -nv; j <= nv; ++j)
    for (int i = -nu; i <= nu; ++i) {
      // Odd rows shift half a step along the text, negative ones included, since j & 1 is 1 for
      // -1.
      const double shift = (j & 1) ? 0.5 : 0.0;
      const double px = cx + (i + shift) * ux + j * vx, py = cy + (i + shift) * uy + j * vy;
      // Each mark is centred on its lattice point; only marks touching the picture are kept.
      const MarkRect r{int(std::lround(px - markWidth / 2.0)), int(std::lround(py - markHeight / 2.0)), markWidth,
                       markHeight};
      if (Clip(r, visualWidth, visualHeight).width > 0) places.push_back(r);
    }
  return places;
}

}  // namespace

std::optional<Anchor> AnchorFromName(const std::string& name) {
  std::string key;
  // Case is ignored and '_' reads as '-', so "Bottom_Right" finds bottom-right.
  for (const char ch : name) key += ch == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(ch)));
  for (const NamedAnchor& named : kAnchors)
    if (key == named.name) return named.anchor;
  return std::nullopt;
}

const char* AnchorName(Anchor anchor) {
  for (const NamedAnchor& named : kAnchors)
    if (named.anchor == anchor) return named.name;
  return "";
}

int Length::Pixels(int side) const {
  // A percentage of the given side, rounded: 5% of 4000 is 200.
  return int(std::lround(percent ? value * side / 100.0 : value));
}

std::optional<Length> ParseLength(const std::string& text) {
  std::string number = text;
  Length length;
  length.given = true;
  // A lone "%" or "px" stays as the number and then fails the digit check below.
  if (number.size() > 1 && number.back() == '%') {
    length.percent = true;
    number.pop_back();
  } else if (number.size() > 2 && number.compare(number.size() - 2, 2, "px") == 0) {
    number.resize(number.size() - 2);
  }
  // The number must start with a digit or '.', which rules out signs, spaces and words such as
  // "inf".
  if (number.empty() || !(std::isdigit(static_cast<unsigned char>(number[0])) || number[0] == '.')) return std::nullopt;
  char* end = nullptr;
  length.value = std::strtod(number.c_str(), &end);
  // The whole remainder must be the number, and an overflow to infinity such as "1e999" is
  // refused.
  if (end != number.c_str() + number.size() || !std::isfinite(length.value)) return std::nullopt;
  return length;
}

bool MarkOptions::Placed() const {
  return position || marginX.given || marginY.given || size.given || opacity != 100 || outlineWidth > 0 || tile;
}

void VisualSize(int storedWidth, int storedHeight, int orientation, int& visualWidth, int& visualHeight) {
  const bool swap = orientation >= 5 && orientation <= 8;
  visualWidth = swap ? storedHeight : storedWidth;
  visualHeight = swap ? storedWidth : storedHeight;
}

MarkRect ToStored(const MarkRect& v, int storedWidth, int storedHeight, int orientation) {
  int vw = 0, vh = 0;
  VisualSize(storedWidth, storedHeight, orientation, vw, vh);
  // Orientation 3 on a 100 x 200 picture moves {10, 20, 30, 40} to {60, 140, 30, 40}; values
  // outside 2 to 8 leave the rectangle as it is.
  const int right = vw - v.left - v.width, bottom = vh - v.top - v.height;  // distances from the far edges
  switch (orientation) {
    case 2: return {right, v.top, v.width, v.height};
    case 3: return {right, bottom, v.width, v.height};
    case 4: return {v.left, bottom, v.width, v.height};
    case 5: return {v.top, v.left, v.height, v.width};
    case 6: return {v.top, right, v.height, v.width};
    case 7: return {bottom, right, v.height, v.width};
    case 8: return {bottom, v.left, v.height, v.width};
    default: return v;
  }
}

int MarkTextHeight(const MarkOptions& options, bool inMargin, int visualWidth, int visualHeight) {
  // Without --size the fixed box heights apply; with it, a share of the shorter side, at least 1:
  // 5% of a 6000 x 4000 picture is 200.
  if (!options.size.given) return inMargin ? kMarginBoxHeight : kCornerBoxHeight;
  return std::max(1, options.size.Pixels(std::min(visualWidth, visualHeight)));
}

MarkRect PlaceMark(const MarkOptions& options, bool inMargin, int visualWidth, int visualHeight, int markWidth,
                   int markHeight) {
  Anchor anchor = inMargin ? Anchor::BottomLeft : Anchor::TopLeft;
  // The window's distances unless the user gives margins.
  int mx = inMargin ? kMarginBoxLeft : kCornerBoxOffset;
  // The margin box's top is 60 above the bottom and it is 32 tall, so its bottom sits 28 up.
  int my = inMargin ? kMarginBoxRise - kMarginBoxHeight : kCornerBoxOffset;
  if (options.position) {
    anchor = *options.position;
    // A chosen position starts from margins of 2% of each side, at least 1.
    mx = std::max(1, visualWidth / 50), my = std::max(1, visualHeight / 50);
  }
  if (options.marginX.given) mx = options.marginX.Pixels(visualWidth);
  if (options.marginY.given) my = options.marginY.Pixels(visualHeight);
  // The anchor's value is read as row * 3 + column.
  const int column = int(anchor) % 3, row = int(anchor) / 3;
  // For width 1000, a 200-wide mark and margin 20, the left column gives 20, the middle 400 and
  // the right 780.
  const int left = column == 0 ? mx : column == 1 ? (visualWidth - markWidth) / 2 : visualWidth - mx - markWidth;
  const int top = row == 0 ? my : row == 1 ? (visualHeight - markHeight) / 2 : visualHeight - my - markHeight;
  return {left, top, markWidth, markHeight};
}

namespace {

bool RenderPlan(const MarkOptions& options, const MarkStyle& style, bool inMargin, int width, int height,
                int orientation, MarkPlan& plan) {
  // Outputs are reset first so a failed build leaves no stale places or error.
  plan.places.clear();
  plan.area = {};
  plan.error.clear();
  int vw = 0, vh = 0;
  VisualSize(width, height, orientation, vw, vh);
  const int textHeight = MarkTextHeight(options, inMargin, vw, vh);
  // The bitmap is padded by the outline width and, with a shadow, by its 6-pixel reach.
  const int pad = std::max(options.outlineWidth, 0) + (style.softShadow ? kShadowReach : 0);
  // Only tiles are turned; a single mark is drawn level.
  const double angle = options.tile ? options.tileAngle : 0.0;
  Planes planes;
  if (!RenderCoverage(style, textHeight, angle, pad, planes, plan.error)) return false;
  if (options.outlineWidth > 0) planes.outline = Dilate(planes, options.outlineWidth);
  if (style.softShadow) {
    // The shadow is blurred from the outer shape: the outline when there is one, otherwise the
    // glyphs.
    planes.shadow = planes.outline.empty() ? planes.text : planes.outline;
    for (int pass = 0; pass < kShadowPasses; ++pass) BoxBlur(planes.shadow, planes.width, planes.height, kShadowBlurRadius);
  }
  image::ImageBuffer upright;
  // Held by shared_ptr, so copies of the plan, the cached one among them, share one bitmap.
  auto stored = std::make_shared<image::ImageBuffer>();
  if (!ComposeMark(planes, options, style, upright) || !ToStoredOrientation(upright, orientation, *stored)) {
    plan.error = "not enough memory for the notice";
    return false;
  }
  plan.mark = std::move(stored);
  std::vector<MarkRect> visual;
  if (options.tile) {
    // Spacing defaults to the text height.
    const int spacing = options.tileSpacing.given ? options.tileSpacing.Pixels(std::min(vw, vh)) : textHeight;
    visual = TilePlaces(vw, vh, planes.width, planes.height, planes.extent.width, planes.extent.height,
                        std::max(spacing, 1), angle);
    if (visual.empty()) {
      plan.error = "the tiled notice would repeat more than " + std::to_string(kMaxTiles) +
                   " times; use a larger --size or spacing";
      return false;
    }
  } else {
    // Placed by the unpadded size so margins measure to the text; with pad 6, a text box at (80,
    // 500) becomes a mark at (74, 494) of the full bitmap size.
    visual.push_back(PlaceMark(options, inMargin, vw, vh, planes.width - 2 * pad, planes.height - 2 * pad));
    // The padding (outline, shadow) grows around the placed text.
    visual.back() = {visual.back().left - pad, visual.back().top - pad, planes.width, planes.height};
  }
  for (const MarkRect& v : visual) {
    plan.places.push_back(ToStored(v, width, height, orientation));
    // The area is the union of the places' clipped parts, and it is empty when no place touches
    // the picture.
    plan.area = Union(plan.area, Clip(plan.places.back(), width, height));
  }
  return true;
}

struct PlanKey {
  MarkOptions options;
  MarkStyle style;
  bool inMargin = false;
  int width = 0, height = 0, orientation = 0;
  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};

}  // namespace

bool PlanMark(const MarkOptions& options, const MarkStyle& style, bool inMargin, int width, int height,
              int orientation, MarkPlan& plan) {
  // One entry per thread: each batch worker stamps with its own options.
  thread_local std::optional<std::pair<PlanKey, MarkPlan>> last;
  PlanKey key{options, style, inMargin, width, height, orientation};
  // A hit copies the cached plan and shares its bitmap; a failed build below leaves the cache as
  // it was.
  if (last && last->first == key) {
    plan = last->second;
    return true;
  }
  if (!RenderPlan(options, style, inMargin, width, height, orientation, plan)) return false;
  last.emplace(std::move(key), plan);
  return true;
}

bool ApplyMark(const MarkPlan& plan, image::ImageBuffer& target, int left, int top, std::string& error) {
  if (target.PixelFormat() != image::pf24RGB) {
    // A buffer on a platform bitmap, unless 1-bit, is moved into memory before its format is
    // changed.
    if (target.Location() == image::locPlatformBitmap && target.PixelFormat() != image::pf1g)
      target.SetLocation(image::locMemory);
    target.SetPixelFormat(image::pf24RGB);
    // The conversion is checked by reading the format back.
    if (target.PixelFormat() != image::pf24RGB) {
      error = "cannot convert the picture to 24-bit colour for the notice";
      return false;
    }
  }
  if (!plan.mark) {
    error = "the notice was not rendered";
    return false;
  }
  const image::ImageBuffer& mark = *plan.mark;
  const image::ImageBuffer& markAlpha = *mark.AlphaChannelIfAny();
  image::ImageBuffer* targetAlpha = target.HasAlphaChannel() ? &target.AlphaChannel() : nullptr;
  for (const MarkRect& place : plan.places) {
    // The place in the target's own pixels, clipped to the target.
    const MarkRect shifted{place.left - left, place.top - top, place.width, place.height};
    // left and top place the target inside the stored picture: for a band starting at row 1000, a
    // place at top 980 shifts to -20, so the clip starts at target row 0 and mark row 20.
    const MarkRect clip = Clip(shifted, target.Width(), target.Height());
    for (int y = clip.top; y < clip.top + clip.height; ++y) {
      const int my = y - shifted.top;
      const std::uint8_t* src = mark.Scanline(my);
      const std::uint8_t* srcAlpha = markAlpha.Scanline(my);
      std::uint8_t* dst = target.Scanline(y);
      std::uint8_t* dstAlpha = targetAlpha ? targetAlpha->Scanline(y) : nullptr;
      for (int x = clip.left; x < clip.left + clip.width; ++x) {
        const int mx = x - shifted.left, a = srcAlpha[mx];
        // Fully transparent mark pixels leave the target untouched.
        if (a == 0) continue;
        for (int k = 0; k < 3; ++k) dst[3 * x + k] = Over(src[3 * mx + k], dst[3 * x + k], a);
        // Target alpha becomes the union of both coverages: mark 128 over 0 gives 128, and over
        // 255 gives 255.
        if (dstAlpha) dstAlpha[x] = std::uint8_t(a + dstAlpha[x] * (255 - a) / 255);
      }
    }
  }
  return true;
}

}  // namespace lumastamp::stamping

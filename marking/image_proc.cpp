#include "marking/image_proc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace lumastamp::marking {

using image::ImageBuffer;

void CopyPixels(const ImageBuffer& source, int sx, int sy, ImageBuffer& target, int tx, int ty, int width) {
  if (width <= 0) return;
  const std::uint8_t* from = source.Scanline(sy);
  std::uint8_t* to = target.Scanline(ty);
  const int bits = source.BitCount();
  if (bits >= 8) {
    const std::size_t bytes = std::size_t(bits / 8);
    std::memmove(to + std::size_t(tx) * bytes, from + std::size_t(sx) * bytes, std::size_t(width) * bytes);
    return;
  }
  for (int i = 0; i < width; ++i) {
    const int s = sx + i, t = tx + i;
    const bool bit = (from[s >> 3] >> (7 - (s & 7))) & 1;
    const std::uint8_t mask = std::uint8_t(0x80 >> (t & 7));
    to[t >> 3] = bit ? std::uint8_t(to[t >> 3] | mask) : std::uint8_t(to[t >> 3] & ~mask);
  }
}

namespace {

int Offset(int oldSize, int newSize, int align) {
  const int diff = newSize - oldSize;  // negative when shrinking: columns cut
  switch (align) {
    case 1: return diff / 2;  // division toward zero keeps the extra pixel right/bottom
    case 2: return diff;
    default: return 0;
  }
}

// Copies the part of `source` that lands inside `target` when its top-left
// goes to (dx, dy).
void Place(const ImageBuffer& source, ImageBuffer& target, int dx, int dy) {
  const int x0 = std::max(0, dx), x1 = std::min(target.Width(), source.Width() + dx);
  const int y0 = std::max(0, dy), y1 = std::min(target.Height(), source.Height() + dy);
  for (int y = y0; y < y1; ++y) CopyPixels(source, x0 - dx, y - dy, target, x0, y, x1 - x0);
}

// Gives `value` to every pixel of `target` outside columns x0..x1-1 of rows
// y0..y1-1, the rectangle the old picture will cover: filling that too would
// be a whole extra pass over the picture, overwritten at once.
void FillOutside(ImageBuffer& target, int x0, int x1, int y0, int y1, std::uint32_t value) {
  const int w = target.Width(), h = target.Height();
  if (x0 >= x1 || y0 >= y1) {
    target.Fill(value);
    return;
  }
  const int bits = target.BitCount();
  if (bits < 8) {
    target.FillRect(0, 0, w - 1, y0 - 1, value);
    target.FillRect(0, y1, w - 1, h - 1, value);
    target.FillRect(0, y0, x0 - 1, y1 - 1, value);
    target.FillRect(x1, y0, w - 1, y1 - 1, value);
    return;
  }
  // The fill is the same in every pixel, so one row filled the usual way
  // serves as the pattern; the old picture covers the rest of row 0 later.
  target.FillRect(0, 0, w - 1, 0, value);
  const std::size_t bytes = std::size_t(bits / 8);
  const std::vector<std::uint8_t> pattern(target.Scanline(0), target.Scanline(0) + std::size_t(w) * bytes);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = target.Scanline(y);
    if (y < y0 || y >= y1) {
      std::memcpy(row, pattern.data(), pattern.size());
      continue;
    }
    std::memcpy(row, pattern.data(), std::size_t(x0) * bytes);
    std::memcpy(row + std::size_t(x1) * bytes, pattern.data() + std::size_t(x1) * bytes, std::size_t(w - x1) * bytes);
  }
}

// The rectangle of `target` that Place(source, target, dx, dy) covers.
struct Covered {
  int x0, x1, y0, y1;
};
Covered CoveredBy(const ImageBuffer& source, const ImageBuffer& target, int dx, int dy) {
  return {std::max(0, dx), std::min(target.Width(), source.Width() + dx), std::max(0, dy),
          std::min(target.Height(), source.Height() + dy)};
}

}  // namespace

bool ImageProc::ImageResize(std::int64_t newWidth, std::int64_t newHeight, int horizontalAlign, int verticalAlign,
                            int alphaFill) {
  lastError_.clear();
  if (target_ == nullptr || target_->IsEmpty() || newWidth == 0 || newHeight == 0) return true;
  ImageBuffer& old = *target_;
  if (newWidth == old.Width() && newHeight == old.Height()) return true;
  if (newWidth < 0 || newHeight < 0 || newWidth > INT_MAX || newHeight > INT_MAX ||
      !ImageBuffer::CanAllocate(newWidth, newHeight, old.PixelFormat())) {
    lastError_ = "cannot enlarge the canvas to " + std::to_string(newWidth) + " x " + std::to_string(newHeight) +
                 ": the picture would be too large";
    return false;
  }
  const int w = int(newWidth), h = int(newHeight);
  alphaFill = std::clamp(alphaFill, 0, 255);
  if (alphaFill < 255) old.AlphaChannel();
  const int dx = Offset(old.Width(), w, horizontalAlign), dy = Offset(old.Height(), h, verticalAlign);
  if (old.CanGrowInPlace(w, h)) return GrowInPlace(w, h, dx, dy, alphaFill);

  ImageBuffer resized;
  resized.SetRowAlignment(old.RowAlignment());
  resized.SetLocation(old.Location());
  if (!resized.Allocate(w, h, old.PixelFormat())) {
    lastError_ = "not enough memory for a " + std::to_string(w) + " x " + std::to_string(h) + " canvas";
    return false;
  }
  old.CopyPaletteTo(resized);
  // A 1 x 1 picture keeps its pixel: from a file it is a real picture, and
  // the window never stamps its empty 1 x 1 placeholder.
  const Covered covered = CoveredBy(old, resized, dx, dy);
  FillOutside(resized, covered.x0, covered.x1, covered.y0, covered.y1, Background);
  Place(old, resized, dx, dy);

  if (const ImageBuffer* oldAlpha = old.AlphaChannelIfAny()) {
    auto alpha = std::make_unique<ImageBuffer>();
    alpha->SetLocation(resized.Location() == image::locPlatformBitmap ? image::locMemory : resized.Location());
    if (!alpha->Allocate(w, h, oldAlpha->PixelFormat())) {
      lastError_ = "not enough memory for the alpha channel of the enlarged canvas";
      return false;
    }
    FillOutside(*alpha, covered.x0, covered.x1, covered.y0, covered.y1,
                oldAlpha->PixelFormat() == image::pf1g ? (alphaFill > 0 ? 1u : 0u) : std::uint32_t(alphaFill));
    Place(*oldAlpha, *alpha, dx, dy);
    resized.SetAlphaChannel(std::move(alpha));
    resized.AlphaChannel().CheckAllOpaque();
  }
  resized.MoveTo(old);
  Changed();
  return true;
}

// A canvas that only grows keeps its memory block, enlarged where it lies:
// a fresh canvas beside the old one would double the memory and add a
// pass over the whole picture (page faults, then the copy).
bool ImageProc::GrowInPlace(int w, int h, int dx, int dy, int alphaFill) {
  ImageBuffer& picture = *target_;
  const ImageBuffer* alpha = picture.AlphaChannelIfAny();
  const std::uint32_t alphaValue =
      alpha && alpha->PixelFormat() == image::pf1g ? (alphaFill > 0 ? 1u : 0u) : std::uint32_t(alphaFill);
  if (!picture.GrowInPlace(w, h, dx, dy, Background, alphaValue)) {
    lastError_ = picture.AllocationError();
    return false;
  }
  if (picture.HasAlphaChannel()) picture.AlphaChannel().CheckAllOpaque();
  Changed();
  return true;
}

void ImageProc::SetTransparentColors(RgbColor minColor, RgbColor maxColor, int alpha) {
  if (target_ == nullptr || target_->IsEmpty()) return;
  ImageBuffer& picture = *target_;
  ImageBuffer& alphaPlane = picture.AlphaChannel();
  const auto value = std::uint8_t(std::clamp(alpha, 0, 255));
  const int rows = picture.Height(), width = picture.Width();
  const bool oneBitAlpha = alphaPlane.PixelFormat() == image::pf1g;
  auto setAlpha = [&](std::uint8_t* a, int x) {
    if (!oneBitAlpha) {
      a[x] = value;
      return;
    }
    const std::uint8_t mask = std::uint8_t(0x80 >> (x & 7));
    a[x >> 3] = value >= 128 ? std::uint8_t(a[x >> 3] | mask) : std::uint8_t(a[x >> 3] & ~mask);
  };
  const image::PixelFormatCode format = picture.PixelFormat();
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* row = picture.Scanline(y);
    std::uint8_t* a = alphaPlane.Scanline(y);
    if (format == image::pf24RGB) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
        if (r >= minColor.r && r <= maxColor.r && g >= minColor.g && g <= maxColor.g && b >= minColor.b &&
            b <= maxColor.b)
          setAlpha(a, x);
      }
    } else if (format == image::pf1g) {
      const int keyedBit = minColor.r == 0 ? 0 : 1;
      for (int x = 0; x < width; ++x)
        if (((row[x >> 3] >> (7 - (x & 7))) & 1) == keyedBit) setAlpha(a, x);
    }
    // Reported as Trunc(100 / (rows - 0.5) x done), held at 100 so the last
    // rows do not report more than done.
    if (OnProgress) OnProgress(std::min(100, int(std::trunc(100.0 / (rows - 0.5) * (y + 1)))));
  }
  alphaPlane.CheckAllOpaque();
  Changed();
}

}  // namespace lumastamp::marking

#include "marking/soft_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumastamp::marking {

bool WorkPlanes::Create(int width, int height) {
  return color.Create(width, height, platform::BitmapFormat::Bgr24) &&
         alpha.Create(width, height, platform::BitmapFormat::Gray8);
}

GaussianKernel MakeGaussianKernel(double sigma) {
  GaussianKernel kernel;
  std::array<double, 201> g{};
  double sum = 0;
  for (int i = 0; i <= 200; ++i) {
    const double x = (i - 100) / sigma;
    g[std::size_t(i)] = std::exp(-x * x / 2);
    sum += g[std::size_t(i)];
  }
  for (int i = 0; i <= 200; ++i) kernel.weights[std::size_t(i)] = int(std::nearbyint(g[std::size_t(i)] * 65536 / sum));
  int r = 100;
  while (r > 1 && kernel.weights[std::size_t(100 + r)] == 0 && kernel.weights[std::size_t(100 - r)] == 0) --r;
  kernel.halfWidth = r;
  return kernel;
}

int SoftShadowMargin(int offsetX, int offsetY, double radius) {
  if (radius == 0) radius = 2;
  return std::max(2 * std::max(std::abs(offsetX), std::abs(offsetY)) + int(std::trunc(radius * 5)), 1);
}

namespace {

struct Box {
  int x1, y1, x2, y2;
  int Width() const { return x2 - x1 + 1; }
  int Height() const { return y2 - y1 + 1; }
};

// One pass over a run of values; outputs are written only after all are
// computed, so the run can be a row or a gathered column in place.
void BlurRun(std::uint8_t* values, int n, const GaussianKernel& k, std::vector<std::uint8_t>& out) {
  out.resize(std::size_t(n));
  const int r = k.halfWidth;
  for (int j = 0; j < n; ++j) {
    std::int64_t acc = 32768;
    for (int t = -r; t <= r; ++t) acc += std::int64_t(k.weights[std::size_t(100 + t)]) * values[std::clamp(j + t, 0, n - 1)];
    out[std::size_t(j)] = std::uint8_t(std::clamp<std::int64_t>(acc >> 16, 0, 255));
  }
  std::memcpy(values, out.data(), std::size_t(n));
}

void GaussianBlur(platform::PlatformBitmap& alpha, const Box& box, double sigma) {
  const GaussianKernel kernel = MakeGaussianKernel(sigma);
  std::vector<std::uint8_t> scratch, column(std::size_t(box.Height()));
  for (int y = box.y1; y <= box.y2; ++y) BlurRun(alpha.ScanLine(y) + box.x1, box.Width(), kernel, scratch);
  for (int x = box.x1; x <= box.x2; ++x) {
    for (int y = box.y1; y <= box.y2; ++y) column[std::size_t(y - box.y1)] = alpha.ScanLine(y)[x];
    BlurRun(column.data(), box.Height(), kernel, scratch);
    for (int y = box.y1; y <= box.y2; ++y) alpha.ScanLine(y)[x] = column[std::size_t(y - box.y1)];
  }
}

// Sum of the nine neighbours / 9, edges repeated.
void Box3Blur(platform::PlatformBitmap& alpha, const Box& box) {
  const int w = alpha.Width(), h = alpha.Height();
  std::vector<std::uint8_t> copy(std::size_t(box.Width()) * std::size_t(box.Height()));
  for (int y = box.y1; y <= box.y2; ++y) {
    for (int x = box.x1; x <= box.x2; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += alpha.ScanLine(std::clamp(y + dy, 0, h - 1))[std::clamp(x + dx, 0, w - 1)];
      copy[std::size_t(y - box.y1) * std::size_t(box.Width()) + std::size_t(x - box.x1)] = std::uint8_t(std::min(sum / 9, 255));
    }
  }
  for (int y = box.y1; y <= box.y2; ++y)
    std::memcpy(alpha.ScanLine(y) + box.x1, &copy[std::size_t(y - box.y1) * std::size_t(box.Width())], std::size_t(box.Width()));
}

void MoveBlock(platform::PlatformBitmap& alpha, const Box& box, int dx, int dy) {
  const int w = alpha.Width(), h = alpha.Height();
  std::vector<std::uint8_t> copy(std::size_t(box.Width()) * std::size_t(box.Height()));
  for (int y = box.y1; y <= box.y2; ++y) {
    std::uint8_t* row = alpha.ScanLine(y) + box.x1;
    std::memcpy(&copy[std::size_t(y - box.y1) * std::size_t(box.Width())], row, std::size_t(box.Width()));
    std::memset(row, 0, std::size_t(box.Width()));
  }
  for (int y = 0; y < box.Height(); ++y) {
    const int ty = box.y1 + dy + y;
    if (ty < 0 || ty >= h) continue;
    for (int x = 0; x < box.Width(); ++x) {
      const int tx = box.x1 + dx + x;
      if (tx >= 0 && tx < w) alpha.ScanLine(ty)[tx] = copy[std::size_t(y) * std::size_t(box.Width()) + std::size_t(x)];
    }
  }
}

void Combine(WorkPlanes& planes, const Box& box, const std::vector<std::uint8_t>& mask, platform::ColorValue shadowColor,
             int intensity) {
  const double d = 3.0 - 2.0 * std::clamp(intensity, 0, 100) / 100.0;
  const int shadow[3] = {platform::BlueOf(shadowColor), platform::GreenOf(shadowColor), platform::RedOf(shadowColor)};
  for (int y = box.y1; y <= box.y2; ++y) {
    std::uint8_t* c = planes.color.ScanLine(y);
    std::uint8_t* a = planes.alpha.ScanLine(y);
    const std::uint8_t* m = &mask[std::size_t(y - box.y1) * std::size_t(box.Width())];
    for (int x = box.x1; x <= box.x2; ++x) {
      const int o = m[x - box.x1];
      const int s = a[x];
      std::uint8_t* px = c + 3 * x;
      if (o == 0 && s != 0) {
        for (int ch = 0; ch < 3; ++ch) px[ch] = std::uint8_t(shadow[ch]);
        if (d != 1.0) a[x] = std::uint8_t(std::trunc(s / d));
      } else if (o == 255 || o == 0) {
        a[x] = std::uint8_t(o);
      } else {
        const double n = s / 255.0, r = o / 255.0;
        for (int ch = 0; ch < 3; ++ch) {
          const double k = std::trunc(n * shadow[ch] + (1 - n) * px[ch]);
          px[ch] = std::uint8_t(std::trunc(r * px[ch] + (1 - r) * k));
        }
        a[x] = std::uint8_t(std::trunc((r + n * (1 - r)) * 255));
      }
    }
  }
}

}  // namespace

int AddSoftShadow(WorkPlanes& planes, int offsetX, int offsetY, int x1, int y1, int x2, int y2,
                  platform::ColorValue shadowColor, int intensity, double radius) {
  const int w = planes.Width(), h = planes.Height();
  const bool fixedBlur = radius <= 0;
  const int e = SoftShadowMargin(offsetX, offsetY, fixedBlur ? 0.0 : radius);
  if (w < 1 || h < 1) return e;
  auto clampX = [w](int x) { return std::clamp(x, 0, w - 1); };
  auto clampY = [h](int y) { return std::clamp(y, 0, h - 1); };

  // The unblurred mask, kept for the combine step (only where it looks).
  const Box combine{clampX(x1 - e), clampY(y1 - e), clampX(x2 + e), clampY(y2 + e)};
  std::vector<std::uint8_t> mask(std::size_t(combine.Width()) * std::size_t(combine.Height()));
  for (int y = combine.y1; y <= combine.y2; ++y)
    std::memcpy(&mask[std::size_t(y - combine.y1) * std::size_t(combine.Width())], planes.alpha.ScanLine(y) + combine.x1,
                std::size_t(combine.Width()));

  const int half = e / 2;
  const Box blur{clampX(x1 - half), clampY(y1 - half), clampX(x2 + half), clampY(y2 + half)};
  if (fixedBlur)
    Box3Blur(planes.alpha, blur);
  else
    GaussianBlur(planes.alpha, blur, radius);
  if (offsetX != 0 || offsetY != 0) MoveBlock(planes.alpha, blur, offsetX, offsetY);
  Combine(planes, combine, mask, platform::ResolveColor(shadowColor), intensity);
  return e;
}

}  // namespace lumastamp::marking

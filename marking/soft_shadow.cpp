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

// [begin, end) of a run.
struct Span {
  int begin, end;
};

// Index of the first value of v[from, n) that is not zero, or n. The alpha
// plane around glyphs is mostly zero, so it is read eight bytes at a time.
int FirstNonZero(const std::uint8_t* v, int from, int n) {
  int i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, v + i, 8);
    if (word != 0) break;
  }
  while (i < n && v[i] == 0) ++i;
  return i;
}

// The outputs of a pass over v[0, n) whose window (half width r) sees a
// value that is not zero; every other output is (32768 + 0) >> 16 = 0.
// Groups closer than a window merge, so the spans are disjoint and ordered.
void OutputSpans(const std::uint8_t* v, int n, int r, std::vector<Span>& spans) {
  spans.clear();
  int p = FirstNonZero(v, 0, n);
  while (p < n) {
    const int begin = p;
    int last = p;
    int next = FirstNonZero(v, last + 1, n);
    while (next < n && next - last <= 2 * r + 1) {
      last = next;
      next = FirstNonZero(v, last + 1, n);
    }
    spans.push_back({std::max(begin - r, 0), std::min(last + r + 1, n)});
    p = next;
  }
}

// acc[i] += weight * (lo[i] + hi[i]) for i < count: one pair of taps at
// -t and +t, which share a weight (the kernel is symmetric: its samples at
// -x and +x are the same number). Sums stay below 2^31: the weights add up
// to about 65536 and values are at most 255.
void AddTapPair(std::int32_t* acc, const std::uint8_t* lo, const std::uint8_t* hi, int count, std::int32_t weight) {
  for (int i = 0; i < count; ++i) acc[i] += weight * (int(lo[i]) + int(hi[i]));
}

void StoreOutputs(const std::int32_t* acc, int count, std::uint8_t* out) {
  for (int i = 0; i < count; ++i) out[i] = std::uint8_t(std::min(acc[i] >> 16, 255));
}

// Every row of the box over its columns, into `rows` (box width x height,
// zero where no window sees a value); extents[y] is where row y may hold
// values that are not zero.
void BlurRows(const platform::PlatformBitmap& alpha, const Box& box, const GaussianKernel& k,
              std::vector<std::uint8_t>& rows, std::vector<Span>& extents) {
  const int r = k.halfWidth, n = box.Width();
  const auto& w = k.weights;
  std::vector<Span> spans;
  std::vector<std::uint8_t> pad(std::size_t(n) + 2 * std::size_t(r));
  std::vector<std::int32_t> acc(static_cast<std::size_t>(n));
  for (int y = 0; y < box.Height(); ++y) {
    const std::uint8_t* in = alpha.ScanLine(box.y1 + y) + box.x1;
    OutputSpans(in, n, r, spans);
    extents[std::size_t(y)] = spans.empty() ? Span{0, 0} : Span{spans.front().begin, spans.back().end};
    if (spans.empty()) continue;
    // The run with its end values repeated r times past each end: pad[j + r] is in[j].
    std::memset(pad.data(), in[0], std::size_t(r));
    std::memcpy(pad.data() + r, in, std::size_t(n));
    std::memset(pad.data() + r + n, in[n - 1], std::size_t(r));
    std::uint8_t* out = &rows[std::size_t(y) * std::size_t(n)];
    for (const Span& s : spans) {
      const int count = s.end - s.begin;
      const std::uint8_t* centre = pad.data() + r + s.begin;
      for (int i = 0; i < count; ++i) acc[std::size_t(i)] = 32768 + w[100] * centre[i];
      for (int t = 1; t <= r; ++t)
        AddTapPair(acc.data(), centre - t, centre + t, count, w[std::size_t(100 + t)]);
      StoreOutputs(acc.data(), count, out + s.begin);
    }
  }
}

// Every column of the box over its rows, done a row at a time: output row
// y adds the weighted rows y - r .. y + r (clamped to the box) over the
// columns where any of them holds a value.
void BlurColumns(const std::vector<std::uint8_t>& rows, const std::vector<Span>& extents, const Box& box,
                 const GaussianKernel& k, platform::PlatformBitmap& alpha) {
  const int r = k.halfWidth, n = box.Width(), h = box.Height();
  const auto& w = k.weights;
  std::vector<std::int32_t> acc(static_cast<std::size_t>(n));
  auto rowAt = [&](int y) { return &rows[std::size_t(std::clamp(y, 0, h - 1)) * std::size_t(n)]; };
  auto extentAt = [&](int y) { return extents[std::size_t(std::clamp(y, 0, h - 1))]; };
  auto unite = [](Span a, Span b) {
    if (a.begin >= a.end) return b;
    if (b.begin >= b.end) return a;
    return Span{std::min(a.begin, b.begin), std::max(a.end, b.end)};
  };
  for (int y = 0; y < h; ++y) {
    std::uint8_t* out = alpha.ScanLine(box.y1 + y) + box.x1;
    Span all{0, 0};
    for (int t = -r; t <= r; ++t) all = unite(all, extentAt(y + t));
    std::memset(out, 0, std::size_t(n));
    if (all.begin >= all.end) continue;
    const int count = all.end - all.begin;
    for (int i = 0; i < count; ++i) acc[std::size_t(i)] = 32768;
    // Rows hold zeros outside their extents, so any range that covers the
    // extents of a pair of rows adds the same sum.
    const Span centre = extentAt(y);
    for (int x = centre.begin; x < centre.end; ++x) acc[std::size_t(x - all.begin)] += w[100] * rowAt(y)[x];
    for (int t = 1; t <= r; ++t) {
      const Span pair = unite(extentAt(y - t), extentAt(y + t));
      if (pair.begin >= pair.end) continue;
      AddTapPair(acc.data() + (pair.begin - all.begin), rowAt(y - t) + pair.begin, rowAt(y + t) + pair.begin,
                 pair.end - pair.begin, w[std::size_t(100 + t)]);
    }
    StoreOutputs(acc.data(), count, out + all.begin);
  }
}

// Sum of the nine neighbours / 9, neighbours beyond the plane (not the box)
// replaced by the nearest edge pixel: the sums of three rows per column
// first, then three of those per pixel, which is the same sum.
void Box3Blur(platform::PlatformBitmap& alpha, const Box& box) {
  const int w = alpha.Width(), h = alpha.Height();
  const int cx1 = std::max(box.x1 - 1, 0), cx2 = std::min(box.x2 + 1, w - 1);
  std::vector<std::uint8_t> copy(std::size_t(box.Width()) * std::size_t(box.Height()));
  std::vector<int> columns(std::size_t(cx2 - cx1 + 1));
  for (int y = box.y1; y <= box.y2; ++y) {
    const std::uint8_t* above = alpha.ScanLine(std::max(y - 1, 0));
    const std::uint8_t* row = alpha.ScanLine(y);
    const std::uint8_t* below = alpha.ScanLine(std::min(y + 1, h - 1));
    for (int x = cx1; x <= cx2; ++x) columns[std::size_t(x - cx1)] = above[x] + row[x] + below[x];
    std::uint8_t* out = &copy[std::size_t(y - box.y1) * std::size_t(box.Width())];
    for (int x = box.x1; x <= box.x2; ++x) {
      const int sum = columns[std::size_t(std::max(x - 1, 0) - cx1)] + columns[std::size_t(x - cx1)] +
                      columns[std::size_t(std::min(x + 1, w - 1) - cx1)];
      out[x - box.x1] = std::uint8_t(std::min(sum / 9, 255));
    }
  }
  for (int y = box.y1; y <= box.y2; ++y)
    std::memcpy(alpha.ScanLine(y) + box.x1, &copy[std::size_t(y - box.y1) * std::size_t(box.Width())], std::size_t(box.Width()));
}

void MoveBlock(platform::PlatformBitmap& alpha, const Box& box, int dx, int dy) {
  const int w = alpha.Width(), h = alpha.Height();
  const std::size_t bw = std::size_t(box.Width());
  std::vector<std::uint8_t> copy(bw * std::size_t(box.Height()));
  for (int y = box.y1; y <= box.y2; ++y) {
    std::uint8_t* row = alpha.ScanLine(y) + box.x1;
    std::memcpy(&copy[std::size_t(y - box.y1) * bw], row, bw);
    std::memset(row, 0, bw);
  }
  // The columns of the block that land inside the plane.
  const int first = std::max(0, -(box.x1 + dx)), last = std::min(box.Width(), w - (box.x1 + dx));
  if (first >= last) return;
  for (int y = 0; y < box.Height(); ++y) {
    const int ty = box.y1 + dy + y;
    if (ty < 0 || ty >= h) continue;
    std::memcpy(alpha.ScanLine(ty) + box.x1 + dx + first, &copy[std::size_t(y) * bw + std::size_t(first)],
                std::size_t(last - first));
  }
}

void Combine(WorkPlanes& planes, const Box& box, const std::vector<std::uint8_t>& mask, platform::ColorValue shadowColor,
             int intensity) {
  const double d = 3.0 - 2.0 * std::clamp(intensity, 0, 100) / 100.0;
  const int shadow[3] = {platform::BlueOf(shadowColor), platform::GreenOf(shadowColor), platform::RedOf(shadowColor)};
  // The pure shadow's alpha, divided once per value instead of per pixel.
  std::array<std::uint8_t, 256> divided{};
  for (int s = 0; s < 256; ++s) divided[std::size_t(s)] = d != 1.0 ? std::uint8_t(std::trunc(s / d)) : std::uint8_t(s);
  for (int y = box.y1; y <= box.y2; ++y) {
    std::uint8_t* c = planes.color.ScanLine(y);
    std::uint8_t* a = planes.alpha.ScanLine(y);
    const std::uint8_t* m = &mask[std::size_t(y - box.y1) * std::size_t(box.Width())];
    for (int x = box.x1; x <= box.x2; ++x) {
      const int o = m[x - box.x1];
      const int s = a[x];
      if (o == 0) {
        if (s == 0) continue;  // alpha stays 0
        std::uint8_t* px = c + 3 * x;
        for (int ch = 0; ch < 3; ++ch) px[ch] = std::uint8_t(shadow[ch]);
        a[x] = divided[std::size_t(s)];
      } else if (o == 255) {
        a[x] = 255;
      } else {
        std::uint8_t* px = c + 3 * x;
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

void GaussianBlur(platform::PlatformBitmap& alpha, int x1, int y1, int x2, int y2, double sigma) {
  const Box box{x1, y1, x2, y2};
  if (box.Width() < 1 || box.Height() < 1) return;
  const GaussianKernel kernel = MakeGaussianKernel(sigma);
  std::vector<std::uint8_t> rows(std::size_t(box.Width()) * std::size_t(box.Height()));
  std::vector<Span> extents(std::size_t(box.Height()));
  BlurRows(alpha, box, kernel, rows, extents);
  BlurColumns(rows, extents, box, kernel, alpha);
}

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
    GaussianBlur(planes.alpha, blur.x1, blur.y1, blur.x2, blur.y2, radius);
  if (offsetX != 0 || offsetY != 0) MoveBlock(planes.alpha, blur, offsetX, offsetY);
  Combine(planes, combine, mask, platform::ResolveColor(shadowColor), intensity);
  return e;
}

}  // namespace lumastamp::marking

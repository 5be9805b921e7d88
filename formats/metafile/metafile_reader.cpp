// Loading a metafile: its own size, the size rules of the request, the
// rendering onto the background and the second rendering that finds the
// pixels the drawing never touched.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/metafile/metafile.h"
#include "formats/metafile/metafile_player.h"
#include "platform/metafile_canvas.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::formats::metafile {

namespace {

using detail::MetaRect;
using image::ErrorKind;

// Metafiles are drawings; anything larger is not one we should hold in memory.
constexpr std::int64_t kMaxMetafileBytes = 256ll << 20;
// The colour that only untouched pixels keep in the second rendering.
constexpr platform::ColorValue kTransparencyKey = platform::MakeColor(3, 2, 1);
// The own size of a WMF is taken at 72 pixels per inch, one pixel per point.
constexpr double kPixelsPerInch = 72.0;
// Logical units per inch assumed for WMF files that state none.
constexpr double kDefaultUnitsPerInch = 1440.0;

// Describe fills this and ResolveSize and Render read it. For EMF only enhanced, emf and the own
// size matter; for WMF the frame and followWindow decide how logical coordinates reach the raster.
struct Source {
  bool enhanced = false;
  detail::WmfInfo wmf;
  detail::EmfInfo emf;
  MetaRect frame;          // WMF: logical rectangle that fills the raster
  // Set only for placeable files; a measured non-placeable file keeps its measured frame fixed
  // whatever window records it plays.
  bool followWindow = false;
  double ownWidth = 0.0;   // pixels, before rounding
  double ownHeight = 0.0;
};

// Reads everything left in the stream into bytes. The size cap is checked before resizing, so an
// oversized stream never causes the allocation. An empty stream succeeds with no bytes and is left
// to the header parsers to reject.
bool ReadAll(image::Stream& stream, std::vector<std::uint8_t>& bytes, image::Progress& progress) {
  const std::int64_t remaining = stream.Remaining();
  if (remaining > kMaxMetafileBytes) {
    progress.Fail(ErrorKind::TooLarge, "metafile of " + std::to_string(remaining) + " bytes is too large");
    return false;
  }
  bytes.resize(std::size_t(remaining));
  if (!bytes.empty() && !stream.ReadExact(bytes.data(), bytes.size())) {
    progress.Fail(ErrorKind::Truncated, "cannot read the metafile");
    return false;
  }
  return true;
}

// What a non-placeable WMF draws decides its size: it states none itself.
// Without a window extent its units are the device's pixels; with one they
// are most often twips, the unit such files are written in.
bool MeasureWmf(std::span<const std::uint8_t> bytes, Source& source) {
  detail::BoundsPainter bounds;
  // A 1 x 1 raster over the frame {0, 0, 1, 1}, with the window not followed, makes ToDevice the
  // identity, so the collected bounds are in the file's logical units.
  const detail::PlayResult result = detail::PlayWmf(bytes, source.wmf, bounds, {0, 0, 1, 1}, 1, 1, false);
  if (bounds.Empty()) return false;
  // The measured extent becomes the fixed frame that Render later maps onto the raster.
  source.frame = bounds.Bounds();
  // With a window extent, units are taken as 1440 per inch and scaled to 72 pixels per inch: a
  // drawing 2880 units wide becomes 2880 × 0.05 = 144 pixels.
  const double scale = result.sawWindowExtent ? kPixelsPerInch / kDefaultUnitsPerInch : 1.0;
  source.ownWidth = (source.frame.right - source.frame.left) * scale;
  source.ownHeight = (source.frame.bottom - source.frame.top) * scale;
  return true;
}

bool Describe(std::span<const std::uint8_t> bytes, Source& source, image::Progress& progress) {
  std::string why;
  // EMF is tried first; its failure reason is dropped and only the WMF parser's reason reaches the
  // progress.
  if (auto emf = detail::ParseEmfHeader(bytes, why)) {
    source.enhanced = true;
    source.emf = *emf;
    source.ownWidth = emf->view.right - emf->view.left;
    source.ownHeight = emf->view.bottom - emf->view.top;
    return true;
  }
  std::string wmfWhy;
  auto wmf = detail::ParseWmfHeader(bytes, wmfWhy);
  if (!wmf) {
    progress.Fail(ErrorKind::Corrupt, wmfWhy);
    return false;
  }
  source.wmf = *wmf;
  if (!wmf->placeable) {
    if (!MeasureWmf(bytes, source)) progress.Fail(ErrorKind::Corrupt, "the metafile draws nothing and states no size");
    // After a failed measure the outcome follows whether the progress is aborting, not the measure
    // alone.
    return !progress.Aborting();
  }
  source.frame = wmf->box;
  source.followWindow = true;
  // A zero units-per-inch field falls back to 1440. Example: a box 14400 units wide at 1440 per
  // inch is 10 inches, so 720 pixels.
  const double inch = wmf->unitsPerInch > 0 ? wmf->unitsPerInch : kDefaultUnitsPerInch;
  // fabs keeps the size positive when the box is stored with right below left or bottom above top.
  source.ownWidth = std::fabs(wmf->box.right - wmf->box.left) * kPixelsPerInch / inch;
  source.ownHeight = std::fabs(wmf->box.bottom - wmf->box.top) * kPixelsPerInch / inch;
  return true;
}

// Whole pixels that still hold all of the drawing.
std::int64_t OwnPixels(double size) {
  // NaN, infinite, zero and negative sizes all give 0, which ResolveSize then rejects as no size.
  if (!std::isfinite(size) || size <= 0) return 0;
  // The small tolerance stops rounding noise from adding a pixel: 100.0000005 gives 100 while
  // 100.4 gives 101. The cap keeps the value within the integer's range.
  return std::int64_t(std::min(std::ceil(size - 1e-6), 1e12));
}

// The request's size rules: both given, one derived keeping the aspect ratio,
// or the metafile's own; then no side above the largest rendered side.
bool ResolveSize(const Source& source, const RenderRequest& request, int& width, int& height,
                 image::Progress& progress) {
  const std::int64_t ownW = OwnPixels(source.ownWidth), ownH = OwnPixels(source.ownHeight);
  // A negative requested side means not given; zero never gets here because LoadMetafile returns
  // earlier.
  double w = request.width, h = request.height;
  if (w < 0 && h < 0) {
    w = double(ownW);
    h = double(ownH);
  } else if (w < 0) {
    // Example: own size 200 x 100 and a requested height of 50 give width round(50 × 200 / 100) =
    // 100. Without an own size the derived side is 0 and the check below fails.
    w = ownH > 0 ? std::round(h * double(ownW) / double(ownH)) : 0;
  } else if (h < 0) {
    h = ownW > 0 ? std::round(w * double(ownH) / double(ownW)) : 0;
  }
  if (w < 1 || h < 1) {
    progress.Fail(ErrorKind::Corrupt, "the metafile has no size");
    return false;
  }
  const double larger = std::max(w, h);
  // Both sides shrink by the same factor so the aspect ratio survives, and neither drops below 1:
  // a longer side twice the limit is halved along with the other.
  if (larger > kMaxRenderSide) {
    w = std::max(1.0, std::round(w * kMaxRenderSide / larger));
    h = std::max(1.0, std::round(h * kMaxRenderSide / larger));
  }
  width = int(w);
  height = int(h);
  return true;
}

detail::PlayResult Render(std::span<const std::uint8_t> bytes, const Source& source, platform::PlatformBitmap& bitmap,
                          platform::ColorValue background) {
  platform::MetafileCanvas canvas(bitmap);
  // The background fill comes first, so every pixel the drawing leaves alone keeps that colour;
  // the second rendering relies on this with the key colour.
  canvas.FillRect({0, 0, double(bitmap.Width()), double(bitmap.Height())}, background);
  detail::CanvasPainter painter(canvas);
  if (source.enhanced) return detail::PlayEmf(bytes, source.emf, painter, bitmap.Width(), bitmap.Height());
  return detail::PlayWmf(bytes, source.wmf, painter, source.frame, bitmap.Width(), bitmap.Height(),
                         source.followWindow);
}

void CopyInto(const platform::PlatformBitmap& bitmap, image::ImageBuffer& image) {
  // Rows are copied byte for byte, three bytes per pixel, with no reordering of channels.
  const std::size_t rowBytes = std::size_t(bitmap.Width()) * 3;
  for (int y = 0; y < bitmap.Height(); ++y) std::memcpy(image.Scanline(y), bitmap.ScanLine(y), rowBytes);
}

// Alpha is 0 exactly where the second rendering still shows the key colour and 255 elsewhere. A
// drawn pixel that happens to have that colour also turns transparent.
void AlphaFromKey(const platform::PlatformBitmap& bitmap, image::ImageBuffer& image) {
  image::ImageBuffer& alpha = image.AlphaChannel();
  const std::uint8_t keyB = platform::BlueOf(kTransparencyKey), keyG = platform::GreenOf(kTransparencyKey),
                     keyR = platform::RedOf(kTransparencyKey);
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* pixel = bitmap.ScanLine(y);
    std::uint8_t* out = alpha.Scanline(y);
    for (int x = 0; x < bitmap.Width(); ++x, pixel += 3)
      out[x] = pixel[0] == keyB && pixel[1] == keyG && pixel[2] == keyR ? 0 : 255;
  }
  alpha.CheckAllOpaque();
}

void ReportDamage(const detail::PlayResult& result, image::Progress& progress) {
  // Only one message is reported: an impossible size takes precedence over truncation, and
  // truncation over EMF+-only. It comes after rendering, so what was drawn before the damaged
  // record stays in the image.
  if (result.corrupt) progress.Fail(ErrorKind::Corrupt, "a metafile record has an impossible size");
  else if (result.truncated) progress.Fail(ErrorKind::Truncated, "a metafile record runs past the end of the file");
  else if (result.emfPlusOnly)
    progress.Fail(ErrorKind::Unsupported, "the picture is drawn in EMF+ records only, which are not played");
}

}  // namespace

void LoadMetafile(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                  image::Progress& progress, const RenderRequest& request, bool paramsOnly) {
  // A zero requested side returns at once, before params are reset or the stream is read.
  if (request.width == 0 || request.height == 0) return;
  params.ResetInfo();
  std::vector<std::uint8_t> bytes;
  if (!ReadAll(stream, bytes, progress)) return;
  Source source;
  if (!Describe(bytes, source, progress)) return;
  int width = 0, height = 0;
  if (!ResolveSize(source, request, width, height, progress)) return;

  params.FileType = source.enhanced ? image::ioEMF : image::ioWMF;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.Width = width;
  params.Height = height;
  params.SetDpiX(image::kDefaultDpi);
  params.SetDpiY(image::kDefaultDpi);
  params.ColorMap.clear();
  // With paramsOnly the file has still been read and parsed, and a non-placeable WMF played once
  // into a BoundsPainter, but nothing is rendered.
  if (paramsOnly) return;

  platform::PlatformBitmap bitmap;
  // The image buffer's limit is checked before either allocation is attempted; any of the three
  // failing is reported as too large.
  if (!image::ImageBuffer::CanAllocate(width, height, image::pf24RGB) ||
      !bitmap.Create(width, height, platform::BitmapFormat::Bgr24) ||
      !image.Allocate(width, height, image::pf24RGB)) {
    progress.Fail(ErrorKind::TooLarge, "no memory for a " + std::to_string(width) + " x " +
                                           std::to_string(height) + " rendering");
    return;
  }
  progress.Report(0);
  const detail::PlayResult result = Render(bytes, source, bitmap, request.background);
  // The first rendering must be copied out now because the second one reuses and overwrites the
  // same bitmap.
  CopyInto(bitmap, image);
  // The alpha channel is removed here; only the transparency pass below builds one again.
  image.RemoveAlphaChannel(false);
  progress.Report(50);
  if (request.transparency) {
    // The key pass plays the same bytes again; its result is ignored because the first pass
    // already found any damage.
    Render(bytes, source, bitmap, kTransparencyKey);
    AlphaFromKey(bitmap, image);
  }
  ReportDamage(result, progress);
}

void LoadWmf(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options) {
  // Width, height, transparency and background come from the params, so the caller's earlier
  // settings decide the size rules.
  const RenderRequest request{params.MetafileWidth, params.MetafileHeight, params.MetafileTransparency,
                              params.MetafileBackground};
  LoadMetafile(stream, image, params, progress, request, options.paramsOnly);
}

void LoadEmf(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options) {
  // Describe tells EMF from WMF by the bytes, so both entry points share one loader.
  LoadWmf(stream, image, params, progress, options);
}

bool IsWmf(std::span<const std::uint8_t> head, std::int64_t size) {
  const detail::RecordView view(head);
  // A placeable file is accepted on its key alone once it is longer than the placeable header.
  if (view.U32(0) == detail::kPlaceableKey) return size > std::int64_t(detail::kPlaceableSize);
  const std::uint16_t type = view.U16(0);
  const std::uint16_t version = view.U16(4);
  // Otherwise the type must be 1 or 2, the header size in 16-bit words must be 9, and the version
  // must be one of the two listed.
  return size >= std::int64_t(detail::kWmfHeaderSize) && (type == 1 || type == 2) && view.U16(2) == 9 &&
         (version == 0x0100 || version == 0x0300);
}

bool IsEmf(std::span<const std::uint8_t> head, std::int64_t size) {
  const detail::RecordView view(head);
  // The first record must be the EMF header record, and the signature at byte 40 must match.
  return size >= std::int64_t(detail::kEmfMinHeader) && view.U32(0) == detail::emfHeader &&
         view.U32(40) == detail::kEmfSignature;
}

}  // namespace lumastamp::formats::metafile

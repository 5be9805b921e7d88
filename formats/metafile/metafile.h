// Windows metafiles (WMF, EMF): played by our own small player onto a 24-bit
// raster of the requested size, with transparency where nothing was drawn.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"
#include "platform/colors.h"

namespace lumastamp::formats::metafile {

// The largest side of a rendered metafile, in pixels.
inline constexpr int kMaxRenderSide = 8000;

struct RenderRequest {
  int width = -1;   // -1: the metafile's own
  int height = -1;
  bool transparency = true;
  platform::ColorValue background = 0;
};

// Renders the metafile at the stream's position into `image` (pf24RGB, with
// an alpha channel when transparency is asked) and fills the record's size,
// type and resolution. Failures go to `progress`. `paramsOnly` stops after
// the size is known.
void LoadMetafile(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                  image::Progress& progress, const RenderRequest& request, bool paramsOnly = false);

// Format-table entries: the request comes from the record's Metafile fields.
void LoadWmf(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
void LoadEmf(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options);
bool IsWmf(std::span<const std::uint8_t> head, std::int64_t size);
bool IsEmf(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's rows for this format.
image::FileFormatInfo WmfFormat();
image::FileFormatInfo EmfFormat();

}  // namespace lumastamp::formats::metafile

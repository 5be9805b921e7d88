#include "app/stamp_route.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "image/image_io.h"

namespace lumastamp::app {

namespace {

// Save settings that change how every pixel is coded: taking them means
// coding the whole picture again.
constexpr std::array<std::string_view, 5> kWholePictureFields = {
    "JpegQuality", "JpegColorSpace", "JpegChromaSubsampling", "JpegDCTMethod", "JpegSmoothing"};

// Why the job itself rules the coefficients out, or "".
std::string JobNeedsWholePicture(const StampJob& job) {
  if (job.fullReencode) return "a full re-encode was asked for";
  for (const image::ParamAssignment& assignment : job.params)
    for (const std::string_view name : kWholePictureFields)
      if (assignment.field != nullptr && assignment.field->name == name)
        return "--param " + std::string(name) + " recodes every pixel";
  return "";
}

std::optional<image::IOParams> ReadJpegHeader(const std::string& path) {
  image::ImageIO io;
  io.ParamsFromFile(path);
  if (!io.Ok() || io.Params().FileType != image::ioJPEG) return std::nullopt;
  return io.Params();
}

// The streamed road writes what a load, stamp and save write only when the
// load would not change the picture after decoding it (a thumbnail picked
// instead, a turn on load).
bool StreamsAsLoaded(const image::IOParams& header) {
  return header.Width > 0 && header.Height > 0 && !header.GetExifThumbnail() && !header.JpegAutoOrientation;
}

bool WorthStreaming(const StampJob& job, const image::IOParams& header, bool coreToSpare,
                    const StreamThresholds& thresholds) {
  if (coreToSpare) return true;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(job.input, ec);
  return !ec && size >= thresholds.fileBytes &&
         std::int64_t(header.Width) * header.Height * 3 >= thresholds.pictureBytes;
}

}  // namespace

RoutePlan PlanRoute(const StampJob& job, const stamping::StampOptions& options, bool coreToSpare,
                    const StreamThresholds& thresholds) {
  RoutePlan plan;
  plan.coreToSpare = coreToSpare;
  plan.thresholds = thresholds;
  if (!JpegToJpeg(job)) return plan;
  plan.header = ReadJpegHeader(job.input);
  const std::string jobReason = JobNeedsWholePicture(job);
  if (!jobReason.empty())
    plan.reason = jobReason;
  else if (plan.header && options.addFrame)
    plan.reason = "the frame enlarges the picture";
  if (plan.header && job.allowStreaming && StreamsAsLoaded(*plan.header) &&
      WorthStreaming(job, *plan.header, coreToSpare, thresholds))
    plan.fallback = Route::Streamed;
  plan.route = plan.header && plan.reason.empty() ? Route::Coefficients : plan.fallback;
  return plan;
}

}  // namespace lumastamp::app

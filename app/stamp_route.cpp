#include "app/stamp_route.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "formats/formats.h"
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

// What the source and target formats allow besides the whole picture: the
// source patched in place (same format on both sides), its rows streamed
// from its reader to the target's writer.
struct FormatRoads {
  const image::FileFormatInfo* source = nullptr;
  const image::FileFormatInfo* target = nullptr;
  bool patches = false;
  bool streams = false;
};

FormatRoads RoadsFor(const StampJob& job) {
  FormatRoads roads;
  // Only the first picture of a file is read past its header this way.
  if (job.imageIndex != 0) return roads;
  roads.source = image::ImageIO::FindFileFormat(image::ExtensionOf(job.input));
  if (roads.source == nullptr) return roads;
  const int target = image::ImageIO::SaveFormatFor(job.output);
  roads.target = image::FindFormatByType(target);
  roads.patches = roads.source->Patch != nullptr && target == roads.source->FileType;
  roads.streams = roads.source->ReadRows != nullptr && roads.target != nullptr && roads.target->WriteRows != nullptr;
  return roads;
}

// The streamed road writes what a load, stamp and save write only when the
// load would not change the picture after decoding it (a thumbnail picked
// instead, a turn on load, a turn upright for a target without the tag),
// and when both formats take this file's rows and save fields one row at
// a time.
bool StreamsAsLoaded(const StampJob& job, const FormatRoads& roads, const image::IOParams& header) {
  if (header.Width <= 0 || header.Height <= 0 || header.GetExifThumbnail() || header.JpegAutoOrientation)
    return false;
  const bool turned = header.TiffOrientation >= 2 && header.TiffOrientation <= 8;
  if (turned && !formats::KeepsOrientation(roads.target->FileType)) return false;
  if (roads.source->ReadsRowsOf != nullptr && !roads.source->ReadsRowsOf(header)) return false;
  if (roads.target->WritesRowsOf == nullptr) return true;
  image::IOParams saved = header;
  ApplySaveFields(job, saved);
  return roads.target->WritesRowsOf(saved);
}

bool WorthStreaming(const StampJob& job, const image::IOParams& header, bool coreToSpare,
                    const StreamThresholds& thresholds) {
  if (coreToSpare) return true;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(job.input, ec);
  return !ec && size >= thresholds.fileBytes &&
         std::int64_t(header.Width) * header.Height * 3 >= thresholds.pictureBytes;
}

// The plan from the header, when the formats allow another road than the
// whole picture.
RoutePlan Plan(const StampJob& job, const stamping::StampOptions& options, bool coreToSpare,
               const FormatRoads& roads, const std::optional<image::IOParams>& header,
               const StreamThresholds& thresholds) {
  RoutePlan plan;
  plan.coreToSpare = coreToSpare;
  plan.thresholds = thresholds;
  if (!roads.patches && !roads.streams) return plan;
  if (header && header->FileType == roads.source->FileType) plan.header = header;
  if (roads.patches) {
    const std::string jobReason = JobNeedsWholePicture(job);
    if (!jobReason.empty())
      plan.reason = jobReason;
    else if (plan.header && options.addFrame)
      plan.reason = "the frame enlarges the picture";
  }
  if (roads.streams && plan.header && job.allowStreaming && StreamsAsLoaded(job, roads, *plan.header) &&
      WorthStreaming(job, *plan.header, coreToSpare, thresholds))
    plan.fallback = Route::Streamed;
  plan.route = roads.patches && plan.header && plan.reason.empty() ? Route::Coefficients : plan.fallback;
  return plan;
}

}  // namespace

std::optional<image::IOParams> ReadSourceHeader(const StampJob& job) {
  image::ImageIO io;
  io.Params().SetImageIndex(job.imageIndex);
  io.ParamsFromFile(job.input);
  if (!io.Ok()) return std::nullopt;
  return io.Params();
}

RoutePlan PlanRoute(const StampJob& job, const stamping::StampOptions& options, bool coreToSpare,
                    const StreamThresholds& thresholds) {
  const FormatRoads roads = RoadsFor(job);
  const std::optional<image::IOParams> header =
      roads.patches || roads.streams ? ReadSourceHeader(job) : std::nullopt;
  return Plan(job, options, coreToSpare, roads, header, thresholds);
}

RoutePlan PlanRoute(const StampJob& job, const stamping::StampOptions& options, bool coreToSpare,
                    const std::optional<image::IOParams>& header, const StreamThresholds& thresholds) {
  return Plan(job, options, coreToSpare, RoadsFor(job), header, thresholds);
}

}  // namespace lumastamp::app

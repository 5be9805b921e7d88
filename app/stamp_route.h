// The one place that decides which road a picture takes through the stamp.
// It reads the source's header once and returns the plan; the runners take
// the plan's header instead of reading it again.
//
// The plan is made before anything is drawn, so two things can only be told
// once the notice is measured: whether the mark fits the coefficients (it
// may need the whole picture, or cover most of a large one) and whether it
// leaves enough of the picture to stream around. A runner that finds so
// hands the file back with nothing written and the reason in the outcome,
// and the plan's `fallback` says where it goes next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/stamp_job.h"
#include "image/io_params.h"

namespace lumastamp::app {

// With every core busy a second thread costs more than it saves, unless the
// picture is large enough that holding it whole costs more.
struct StreamThresholds {
  std::uintmax_t fileBytes = 512u << 10;
  std::int64_t pictureBytes = 8ll << 20;  // width x height x 3
};

struct RoutePlan {
  Route route = Route::WholePicture;
  // Where the file goes when the coefficients turn out not to fit the mark:
  // Streamed or WholePicture. Streamed hands back to WholePicture.
  Route fallback = Route::WholePicture;
  // Why the coefficients were not taken, when they were an option.
  std::string reason;
  // The JPEG source's header, read once; none for other sources or when it
  // could not be read (the whole-picture load then says why).
  std::optional<image::IOParams> header;
  bool coreToSpare = true;
  StreamThresholds thresholds;
};

// The source's header as its load reads it (the job's page), or none when
// it cannot be read (the load then says why).
std::optional<image::IOParams> ReadSourceHeader(const StampJob& job);

// Reads the header itself, and only when the formats allow another road
// than the whole picture.
RoutePlan PlanRoute(const StampJob& job, const stamping::StampOptions& options, bool coreToSpare,
                    const StreamThresholds& thresholds = {});
// With the header read before (a batch reads it to weigh the file's memory).
RoutePlan PlanRoute(const StampJob& job, const stamping::StampOptions& options, bool coreToSpare,
                    const std::optional<image::IOParams>& header, const StreamThresholds& thresholds = {});

}  // namespace lumastamp::app

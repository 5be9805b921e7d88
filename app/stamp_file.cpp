#include "app/stamp_file.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>

#include "app/input_format.h"
#include "app/stamp_coefficients.h"
#include "app/stamp_pipeline.h"
#include "app/stamp_route.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "platform/cpu_count.h"

namespace lumastamp::app {

namespace fs = std::filesystem;

namespace {

// StampFile calls under way in this process: each keeps a core busy.
std::atomic<int> runningJobs{0};

class RunningJob {
 public:
  RunningJob() : count_(++runningJobs) {}
  ~RunningJob() { --runningJobs; }
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;
  // A batch with a worker per core gains nothing from a second thread per
  // file and would only make the workers trade cores; a single file, or a
  // batch's last file, has a core idle for the decoder.
  bool CoreToSpare() const {
    static const int cpus = platform::UsableCpus();
    return count_ < cpus;
  }

 private:
  int count_;
};

// The road every source can take: load, stamp, save.
void StampWholePicture(stamping::Stamper& stamper, const StampJob& job, FileOutcome& outcome) {
  outcome.route = Route::WholePicture;
  image::ImageIO io;
  io.Params().SetImageIndex(job.imageIndex);
  io.Params().Keep16Bits = image::ImageIO::Holds16Bits(image::ImageIO::SaveFormatFor(job.output));
  // A metafile is drawn while it is read: the painter must not start
  // while the font system is still being brought up on another thread.
  const InputFormat detected = DetectInputFormat(job.input);
  if (detected.format != nullptr && detected.format->ReadNeedsDrawing && !WaitForFonts(job)) {
    outcome.Fail(FailureKind::Drawing, job.input, kNoFontsError);
    return;
  }
  if (!detected.warning.empty()) outcome.messages.push_back("lumastamp: " + detected.warning);
  LoadInput(io, job.input, detected, false);
  outcome.warnings = InputWarnings(io, job.input);
  for (const std::string& warning : outcome.warnings) outcome.messages.push_back("lumastamp: " + warning);
  if (!io.Ok() || io.Image()->IsEmpty()) {
    outcome.Fail(IoError(io, FailureKind::Read, job.input, "cannot be read"));
    return;
  }
  if (!outcome.warnings.empty() && !job.allowDamaged) {
    outcome.Fail(FailureKind::Read, job.input, kDamagedNotWritten);
    return;
  }
  // A target without an orientation tag gets the pixels upright; turned
  // before the stamp, the notice is upright there too.
  if (!formats::KeepsOrientation(image::ImageIO::SaveFormatFor(job.output)) &&
      !formats::TurnUpright(*io.Image(), io.Params())) {
    outcome.Fail(job.input + ": not enough memory to turn the picture upright");
    return;
  }
  const std::string notice = PrepareNotice(stamper, job, io.Params(), io.Image()->Width(), io.Image()->Height());
  if (!WaitForFonts(job)) {
    outcome.Fail(FailureKind::Drawing, job.input, kNoFontsError);
    return;
  }
  const stamping::StampResult result = stamper.Stamp(*io.Image());
  outcome.Warn(job.input, result.warnings);
  if (!result.ok && result.noRoom) {
    outcome.Fail(FailureKind::TooSmall, job.input, result.error + kNoRoomHint);
    return;
  }
  // A coloured notice on a 16-bit grey picture made it colour: written as
  // grey, it would go through the palette quantizer.
  if (io.Image()->PixelFormat() == image::pfRGB48 && io.Params().SamplesPerPixel < 3) io.Params().SamplesPerPixel = 3;
  if (!result.ok) {
    outcome.Fail(FailureKind::Drawing, job.input, result.error);
    return;
  }
  const std::vector<std::string> warnings =
      ApplyJobToRecord(job, io.Params(), notice, image::ImageIO::SaveFormatFor(job.output));
  outcome.messages.insert(outcome.messages.end(), warnings.begin(), warnings.end());
  // The save writes beside the output and renames over it, so an existing
  // file (the input too, with --overwrite) is either replaced whole or kept.
  io.SaveToFile(job.output);
  if (!io.Ok()) {
    outcome.Fail(IoError(io, FailureKind::Write, job.output, "cannot be written"));
    return;
  }
  outcome.Succeed();
}

// The header, when given, was read before; none: the planner reads it when
// the formats allow another road than the whole picture.
FileOutcome StampPlanned(stamping::Stamper& stamper, const StampJob& job,
                         const std::optional<std::optional<image::IOParams>>& header) {
  const RunningJob running;
  FileOutcome outcome;
  outcome.input = job.input;
  outcome.output = job.output;
  std::error_code ec;
  if (job.skipExisting && fs::exists(job.output, ec)) {
    outcome.ok = true;
    outcome.status = FileStatus::Skipped;
    outcome.route = Route::None;
    return outcome;
  }
  if (!job.overwrite && fs::exists(job.output, ec)) {
    outcome.Fail(FailureKind::Refused, job.output, "exists (use --overwrite to replace it)");
    return outcome;
  }
  if (image::ImageIO::SaveFormatFor(job.output) == 0) {
    outcome.Fail(FailureKind::Refused, job.output, "no writer for extension '" + image::ExtensionOf(job.output) + "'");
    return outcome;
  }
  try {
    const RoutePlan plan = header ? PlanRoute(job, stamper.Options(), running.CoreToSpare(), *header)
                                  : PlanRoute(job, stamper.Options(), running.CoreToSpare());
    outcome.routeNote = plan.reason;
    Route route = plan.route;
    if (route == Route::Coefficients) {
      if (StampCoefficients(stamper, job, *plan.header, outcome)) return outcome;
      route = plan.fallback;
    }
    if (route == Route::Streamed && StampStreamed(stamper, job, *plan.header, outcome)) return outcome;
    StampWholePicture(stamper, job, outcome);
  } catch (const std::exception& e) {
    outcome.Fail(FailureKind::Other, job.input, e.what());
  }
  return outcome;
}

}  // namespace

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job) { return StampPlanned(stamper, job, std::nullopt); }

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job, const std::optional<image::IOParams>& header) {
  return StampPlanned(stamper, job, header);
}

}  // namespace lumastamp::app

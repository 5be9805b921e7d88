#include "app/stamp_file.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>

#include "app/stamp_coefficients.h"
#include "app/stamp_pipeline.h"
#include "app/stamp_route.h"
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
  const image::FileFormatInfo* format = image::ImageIO::FindFileFormat(image::ExtensionOf(job.input));
  if (format != nullptr && format->ReadNeedsDrawing && !WaitForFonts(job)) {
    outcome.Fail(job.input + ": " + kNoFontsError);
    return;
  }
  io.LoadFromFile(job.input);
  outcome.warnings = io.LastWarnings();
  for (const std::string& warning : outcome.warnings) outcome.messages.push_back("lumastamp: " + warning);
  if (io.Aborting || !io.LastError().empty() || io.Image()->IsEmpty()) {
    outcome.Fail(io.LastError().empty() ? job.input + ": cannot be read" : io.LastError());
    return;
  }
  if (!outcome.warnings.empty() && !job.allowDamaged) {
    outcome.Fail(job.input + ": " + kDamagedNotWritten);
    return;
  }
  const std::string notice = PrepareNotice(stamper, job, io.Params(), io.Image()->Width(), io.Image()->Height());
  if (!WaitForFonts(job)) {
    outcome.Fail(job.input + ": " + kNoFontsError);
    return;
  }
  const stamping::StampResult result = stamper.Stamp(*io.Image());
  outcome.Warn(job.input, result.warnings);
  // A coloured notice on a 16-bit grey picture made it colour: written as
  // grey, it would go through the palette quantizer.
  if (io.Image()->PixelFormat() == image::pfRGB48 && io.Params().SamplesPerPixel < 3) io.Params().SamplesPerPixel = 3;
  if (!result.ok) {
    outcome.Fail(job.input + ": " + result.error);
    return;
  }
  const std::vector<std::string> warnings =
      ApplyJobToRecord(job, io.Params(), notice, image::ImageIO::SaveFormatFor(job.output));
  outcome.messages.insert(outcome.messages.end(), warnings.begin(), warnings.end());
  // The save writes beside the output and renames over it, so an existing
  // file (the input too, with --overwrite) is either replaced whole or kept.
  io.SaveToFile(job.output);
  if (io.Aborting || !io.LastError().empty()) {
    outcome.Fail(io.LastError().empty() ? job.output + ": cannot be written" : io.LastError());
    return;
  }
  outcome.Succeed();
}

}  // namespace

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job) {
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
    outcome.Fail(job.output + ": exists (use --overwrite to replace it)");
    return outcome;
  }
  if (image::ImageIO::SaveFormatFor(job.output) == 0) {
    outcome.Fail(job.output + ": no writer for extension '" + image::ExtensionOf(job.output) + "'");
    return outcome;
  }
  try {
    const RoutePlan plan = PlanRoute(job, stamper.Options(), running.CoreToSpare());
    outcome.routeNote = plan.reason;
    Route route = plan.route;
    if (route == Route::Coefficients) {
      if (StampJpegCoefficients(stamper, job, *plan.header, outcome)) return outcome;
      route = plan.fallback;
    }
    if (route == Route::Streamed && StampStreamed(stamper, job, *plan.header, outcome)) return outcome;
    StampWholePicture(stamper, job, outcome);
  } catch (const std::exception& e) {
    outcome.Fail(job.input + ": " + e.what());
  }
  return outcome;
}

}  // namespace lumastamp::app

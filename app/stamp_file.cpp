#include "app/stamp_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>

#include "app/stamp_metadata.h"
#include "app/stamp_coefficients.h"
#include "app/stamp_pipeline.h"
#include "image/image_io.h"
#include "image/io_params.h"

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
  bool CoreToSpare() const { return count_ < std::max(1, int(std::thread::hardware_concurrency())); }

 private:
  int count_;
};

}  // namespace

std::string PrepareNotice(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& params, int width,
                          int height) {
  const bool oriented = params.FileType == image::ioJPEG || params.FileType == image::ioTIFF;
  const int orientation = oriented && params.TiffOrientation >= 1 && params.TiffOrientation <= 8 ? params.TiffOrientation : 1;
  stamper.SetOrientation(orientation);
  if (job.textTemplate != nullptr && job.textTemplate->HasFields()) {
    int shownWidth = 0, shownHeight = 0;
    stamping::VisualSize(width, height, orientation, shownWidth, shownHeight);
    stamper.SetText(job.textTemplate->Expand(FactsOf(params, job.input, shownWidth, shownHeight)));
  }
  const stamping::StampOptions& options = stamper.Options();
  if (!options.text.empty()) return options.text;
  return options.useObjects ? stamping::kObjectFallbackText : stamping::kRasterFallbackText;
}

bool JpegToJpeg(const StampJob& job) {
  const image::FileFormatInfo* input = image::ImageIO::FindFileFormat(image::ExtensionOf(job.input));
  return input != nullptr && input->FileType == image::ioJPEG && job.imageIndex == 0 &&
         image::ImageIO::SaveFormatFor(job.output) == image::ioJPEG;
}

bool WaitForFonts(const StampJob& job) { return !job.fontsReady.valid() || job.fontsReady.get(); }

bool FontsStarting(const StampJob& job) {
  return job.fontsReady.valid() &&
         job.fontsReady.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job) {
  const RunningJob running;
  FileOutcome outcome;
  outcome.input = job.input;
  outcome.output = job.output;
  outcome.status = "failed";
  auto fail = [&](const std::string& reason) {
    outcome.error = reason;
    outcome.messages.push_back("lumastamp: " + reason);
  };
  std::error_code ec;
  if (job.skipExisting && fs::exists(job.output, ec)) {
    outcome.ok = true;
    outcome.status = "skipped";
    outcome.route.clear();  // no road was taken
    return outcome;
  }
  if (!job.overwrite && fs::exists(job.output, ec)) {
    fail(job.output + ": exists (use --overwrite to replace it)");
    return outcome;
  }
  if (image::ImageIO::SaveFormatFor(job.output) == 0) {
    fail(job.output + ": no writer for extension '" + image::ExtensionOf(job.output) + "'");
    return outcome;
  }
  try {
    if (StampJpegCoefficients(stamper, job, outcome)) return outcome;
    if (job.allowOverlap && StampOverlapped(stamper, job, running.CoreToSpare(), outcome)) return outcome;
    image::ImageIO io;
    io.Params().SetImageIndex(job.imageIndex);
    // A metafile is drawn while it is read: the painter must not start
    // while the font system is still being brought up on another thread.
    const image::FileFormatInfo* format = image::ImageIO::FindFileFormat(image::ExtensionOf(job.input));
    if (format != nullptr && format->ReadNeedsDrawing && !WaitForFonts(job)) {
      fail(job.input + ": " + kNoFontsError);
      return outcome;
    }
    io.LoadFromFile(job.input);
    if (io.Aborting || !io.LastError().empty() || io.Image()->IsEmpty()) {
      fail(io.LastError().empty() ? job.input + ": cannot be read" : io.LastError());
      return outcome;
    }
    const std::string notice = PrepareNotice(stamper, job, io.Params(), io.Image()->Width(), io.Image()->Height());
    if (!WaitForFonts(job)) {
      fail(job.input + ": " + kNoFontsError);
      return outcome;
    }
    const stamping::StampResult result = stamper.Stamp(*io.Image());
    for (const std::string& warning : result.warnings)
      outcome.messages.push_back("lumastamp: " + job.input + ": warning: " + warning);
    if (!result.ok) {
      fail(job.input + ": " + result.error);
      return outcome;
    }
    for (const image::ParamAssignment& assignment : job.params) assignment.field->set(io.Params(), assignment.value);
    if (job.setCopyright)
      for (const std::string& problem :
           SetCopyrightMetadata(io.Params(), notice, image::ImageIO::SaveFormatFor(job.output)))
        outcome.messages.push_back("lumastamp: " + job.output + ": warning: " + problem);
    // The save writes beside the output and renames over it, so an existing
    // file (the input too, with --overwrite) is either replaced whole or kept.
    io.SaveToFile(job.output);
    if (io.Aborting || !io.LastError().empty()) {
      fail(io.LastError().empty() ? job.output + ": cannot be written" : io.LastError());
      return outcome;
    }
  } catch (const std::exception& e) {
    fail(job.input + ": " + e.what());
    return outcome;
  }
  outcome.ok = true;
  outcome.status = "stamped";
  return outcome;
}

}  // namespace lumastamp::app

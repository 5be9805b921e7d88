#include "app/stamp_job.h"

#include <chrono>

#include "app/stamp_metadata.h"
#include "formats/metadata/copyright.h"
#include "image/image_io.h"

namespace lumastamp::app {

std::string_view RouteName(Route route) {
  switch (route) {
    case Route::None: return "";
    case Route::Coefficients: return "coefficients";
    // Streamed falls through to WholePicture: both code every pixel again, so both report "full".
    case Route::Streamed:
    case Route::WholePicture: return "full";
  }
  // Reached only for a value outside the enumerators listed above.
  return "";
}

std::string_view StatusName(FileStatus status) {
  switch (status) {
    case FileStatus::Planned: return "planned";
    case FileStatus::Stamped: return "stamped";
    case FileStatus::Skipped: return "skipped";
    case FileStatus::SkippedTooSmall: return "skipped-too-small";
    case FileStatus::Failed: return "failed";
  }
  return "";
}

bool FileOutcome::Fail(FileError failure) {
  ok = false;
  // A picture too small for the mark is reported as a skip rather than a failure, yet ok stays
  // false.
  status = failure.kind == FailureKind::TooSmall ? FileStatus::SkippedTooSmall : FileStatus::Failed;
  error = std::move(failure);
  // The error line joins the warning lines already queued, so stderr shows them in the order they
  // arose.
  messages.push_back(error.Line());
  return true;
}

void FileOutcome::Warn(const std::string& file, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) messages.push_back("lumastamp: " + file + ": warning: " + warning);
}

bool FileOutcome::TakeDamage(const StampJob& job, const std::vector<std::string>& reasons) {
  for (const std::string& reason : reasons) {
    warnings.push_back(job.input + ": warning: " + reason);
    messages.push_back("lumastamp: " + warnings.back());
  }
  // Every reason is recorded as a warning first; the file goes on when there was none or damage is
  // allowed.
  if (reasons.empty() || job.allowDamaged) return true;
  Fail(job.input + ": " + kDamagedNotWritten);
  return false;
}

std::string PrepareNotice(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& params, int width,
                          int height) {
  // The formats whose readers say how the stored picture is to be shown.
  const bool oriented = params.FileType == image::ioJPEG || params.FileType == image::ioTIFF ||
                        params.FileType == image::ioWEBP || params.FileType == image::ioRAW;
  // Only these readers' orientation is used, and only within 1 to 8; e.g. a PNG carrying 6 is
  // stamped as 1.
  const int orientation = oriented && params.TiffOrientation >= 1 && params.TiffOrientation <= 8 ? params.TiffOrientation : 1;
  stamper.SetOrientation(orientation);
  // Fields are filled with the size as shown after orientation, which VisualSize works out from
  // the decoded width and height.
  if (job.textTemplate != nullptr && job.textTemplate->HasFields()) {
    int shownWidth = 0, shownHeight = 0;
    stamping::VisualSize(width, height, orientation, shownWidth, shownHeight);
    stamper.SetText(job.textTemplate->Expand(FactsOf(params, job.input, shownWidth, shownHeight)));
  }
  const stamping::StampOptions& options = stamper.Options();
  if (!options.text.empty()) return options.text;
  return options.useObjects ? stamping::kObjectFallbackText : stamping::kRasterFallbackText;
}

void ApplySaveFields(const StampJob& job, image::IOParams& params) {
  // The source's JPEG settings go in first, so each --param assignment overrides them.
  params.UseSourceJpegSettings();
  for (const image::ParamAssignment& assignment : job.params) assignment.field->set(params, assignment.value);
}

std::vector<std::string> ApplyJobToRecord(const StampJob& job, image::IOParams& params, const std::string& notice,
                                          int saveFormat) {
  ApplySaveFields(job, params);
  std::vector<std::string> warnings;
  if (job.setCopyright)
    for (const std::string& problem : formats::metadata::SetCopyrightMetadata(params, notice, saveFormat))
      warnings.push_back("lumastamp: " + job.output + ": warning: " + problem);
  return warnings;
}

// An invalid future means the fonts already run; a shared_future's get blocks until set and can be
// called again by every file.
bool WaitForFonts(const StampJob& job) { return !job.fontsReady.valid() || job.fontsReady.get(); }

bool FontsStarting(const StampJob& job) {
  // A zero-second wait only polls, so this never blocks.
  return job.fontsReady.valid() &&
         job.fontsReady.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

}  // namespace lumastamp::app

#include "app/stamp_coefficients.h"

#include <memory>

#include "app/pending_output.h"
#include "image/image_io.h"
#include "image/stream.h"

namespace lumastamp::app {

bool StampCoefficients(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& header,
                           FileOutcome& outcome) {
  // The planner takes this road only for a format that patches.
  const image::FileFormatInfo* format = image::FindFormatByType(header.FileType);
  if (format == nullptr || format->Patch == nullptr) return false;
  image::IOParams params = header;
  // As the whole-picture road: the fields come from the record as read,
  // before any --param changes it, and the size is the header's (a JPEG
  // decodes to it); placed marks go where the viewer sees the corner.
  const std::string notice = PrepareNotice(stamper, job, params, params.Width, params.Height);
  const std::vector<std::string> messages = ApplyJobToRecord(job, params, notice, header.FileType);

  std::string areaNote, drawError;
  std::vector<std::string> warnings;
  bool noFonts = false, noRoom = false;
  image::PatchCallbacks callbacks;
  callbacks.areaWouldWait = [&] { return FontsStarting(job); };
  callbacks.area = [&](int width, int height) -> std::optional<image::PatchArea> {
    if (!WaitForFonts(job)) {
      noFonts = true;
      return std::nullopt;
    }
    const std::optional<stamping::MarkRect> area = stamper.MarkArea(width, height);
    if (area && area->width == 0) {
      areaNote = "the notice shows nowhere on the picture";
      return std::nullopt;
    }
    if (!area) return std::nullopt;
    return image::PatchArea{area->left, area->top, area->left + area->width - 1, area->top + area->height - 1};
  };
  callbacks.draw = [&](image::ImageBuffer& part, int width, int height, int left, int top) {
    const stamping::StampResult result = stamper.StampPart(part, width, height, left, top);
    warnings = result.warnings;
    noRoom = result.noRoom;
    if (!result.ok) drawError = result.error.empty() ? "the notice could not be drawn" : result.error;
    return drawError;
  };

  std::string openError;
  const std::unique_ptr<image::FileStream> source = image::FileStream::OpenRead(job.input, &openError);
  if (!source) return false;
  PendingOutput output(job.output);
  if (output.Stream() == nullptr) {
    outcome.route = Route::None;
    return outcome.Fail(FailureKind::Write, "", output.Error());
  }
  bool aborting = false;
  image::Progress progress(aborting);
  const image::PatchResult patched = format->Patch(*source, *output.Stream(), params, callbacks, progress);
  if (noFonts) return outcome.Fail(FailureKind::Drawing, job.input, kNoFontsError);
  if (patched.outcome != image::PatchOutcome::Patched && drawError.empty()) {
    outcome.routeNote = !areaNote.empty() ? areaNote
                        : patched.outcome == image::PatchOutcome::Unsupported
                            ? patched.reason
                            : "the coefficients could not be patched: " + patched.reason;
    return false;
  }
  outcome.route = Route::Coefficients;
  // As a load of the whole picture would: nothing is kept of a damaged
  // source unless the user asked for what decoded.
  if (!outcome.TakeDamage(job, patched.warnings)) return true;
  // The unchanged MCUs' bits are copied as they are unless the source's
  // coding rules that out; then every block was coded again, and why.
  outcome.routeNote = patched.spliceNote.empty() ? "" : "every block coded again: " + patched.spliceNote;
  outcome.Warn(job.input, warnings);
  outcome.messages.insert(outcome.messages.end(), messages.begin(), messages.end());
  if (noRoom) return outcome.Fail(FailureKind::TooSmall, job.input, drawError + kNoRoomHint);
  if (!drawError.empty()) return outcome.Fail(FailureKind::Drawing, job.input, drawError);
  if (const std::string error = output.Keep(); !error.empty()) return outcome.Fail(FailureKind::Write, "", error);
  outcome.Succeed();
  return true;
}

}  // namespace lumastamp::app

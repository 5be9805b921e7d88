#include "app/stamp_coefficients.h"

#include <array>
#include <memory>
#include <string_view>

#include "app/pending_output.h"
#include "app/stamp_metadata.h"
#include "formats/jpeg/jpeg_patch.h"
#include "image/image_io.h"
#include "image/stream.h"

namespace lumastamp::app {

namespace {

namespace jpeg = formats::jpeg;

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

}  // namespace

bool StampJpegCoefficients(stamping::Stamper& stamper, const StampJob& job, FileOutcome& outcome) {
  if (!JpegToJpeg(job)) return false;
  outcome.routeNote = JobNeedsWholePicture(job);
  if (!outcome.routeNote.empty()) return false;

  image::ImageIO io;
  io.ParamsFromFile(job.input);
  image::IOParams& params = io.Params();
  // A file that is not what its name says, or cannot be read: the full road
  // finds the right reader or gives the reason.
  if (io.Aborting || !io.LastError().empty() || params.FileType != image::ioJPEG) return false;
  // Known without the fonts: no coefficient is read for nothing.
  if (stamper.Options().addFrame) {
    outcome.routeNote = "the frame enlarges the picture";
    return false;
  }
  // As the full road: the fields come from the record as read, before any
  // --param changes it, and the size is the header's (a JPEG decodes to
  // it); placed marks go where the viewer sees the corner.
  const std::string notice = PrepareNotice(stamper, job, params, params.Width, params.Height);
  for (const image::ParamAssignment& assignment : job.params) assignment.field->set(params, assignment.value);
  std::vector<std::string> messages;
  if (job.setCopyright) {
    for (const std::string& problem : SetCopyrightMetadata(params, notice, image::ioJPEG))
      messages.push_back("lumastamp: " + job.output + ": warning: " + problem);
  }

  std::string areaNote, drawError;
  std::vector<std::string> warnings;
  bool noFonts = false;
  jpeg::PatchCallbacks callbacks;
  callbacks.areaWouldWait = [&] { return FontsStarting(job); };
  callbacks.area = [&](int width, int height) -> std::optional<jpeg::PatchArea> {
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
    return jpeg::PatchArea{area->left, area->top, area->left + area->width - 1, area->top + area->height - 1};
  };
  callbacks.draw = [&](image::ImageBuffer& part, int width, int height, int left, int top) {
    const stamping::StampResult result = stamper.StampPart(part, width, height, left, top);
    warnings = result.warnings;
    if (!result.ok) drawError = result.error.empty() ? "the notice could not be drawn" : result.error;
    return drawError;
  };

  std::string openError;
  const std::unique_ptr<image::FileStream> source = image::FileStream::OpenRead(job.input, &openError);
  if (!source) return false;
  PendingOutput output(job.output);
  if (output.Stream() == nullptr) {
    outcome.route.clear();  // no road was taken
    outcome.error = output.Error();
    outcome.messages.push_back("lumastamp: " + outcome.error);
    return true;
  }
  bool aborting = false;
  image::Progress progress(aborting);
  const jpeg::PatchResult patched = jpeg::PatchJpeg(*source, *output.Stream(), params, callbacks, progress);
  if (noFonts) {
    outcome.error = job.input + ": " + kNoFontsError;
    outcome.messages.push_back("lumastamp: " + outcome.error);
    return true;
  }
  if (patched.outcome != jpeg::PatchOutcome::Patched && drawError.empty()) {
    outcome.routeNote = !areaNote.empty() ? areaNote
                        : patched.outcome == jpeg::PatchOutcome::Unsupported
                            ? patched.reason
                            : "the coefficients could not be patched: " + patched.reason;
    return false;
  }
  outcome.route = "coefficients";
  // The unchanged MCUs' bits are copied as they are unless the source's
  // coding rules that out; then every block was coded again, and why.
  outcome.routeNote = patched.spliceNote.empty() ? "" : "every block coded again: " + patched.spliceNote;
  for (const std::string& warning : warnings)
    outcome.messages.push_back("lumastamp: " + job.input + ": warning: " + warning);
  outcome.messages.insert(outcome.messages.end(), messages.begin(), messages.end());
  std::string error = !drawError.empty() ? job.input + ": " + drawError : output.Keep();
  if (!error.empty()) {
    outcome.error = error;
    outcome.messages.push_back("lumastamp: " + error);
    return true;
  }
  outcome.ok = true;
  outcome.status = "stamped";
  return true;
}

}  // namespace lumastamp::app

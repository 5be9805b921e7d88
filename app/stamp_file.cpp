#include "app/stamp_file.h"

#include <exception>
#include <filesystem>

#include "image/image_io.h"
#include "image/io_params.h"

namespace lumastamp::app {

namespace fs = std::filesystem;

FileOutcome StampFile(stamping::Stamper& stamper, const StampJob& job) {
  FileOutcome outcome;
  outcome.input = job.input;
  outcome.output = job.output;
  outcome.status = "failed";
  auto fail = [&](const std::string& reason) {
    outcome.error = reason;
    outcome.messages.push_back("lumastamp: " + reason);
  };
  std::error_code ec;
  if (!job.overwrite && fs::exists(job.output, ec)) {
    fail(job.output + ": exists (use --overwrite to replace it)");
    return outcome;
  }
  if (image::ImageIO::SaveFormatFor(job.output) == 0) {
    fail(job.output + ": no writer for extension '" + image::ExtensionOf(job.output) + "'");
    return outcome;
  }
  try {
    image::ImageIO io;
    io.Params().SetImageIndex(job.imageIndex);
    io.LoadFromFile(job.input);
    if (io.Aborting || !io.LastError().empty() || io.Image()->IsEmpty()) {
      fail(io.LastError().empty() ? job.input + ": cannot be read" : io.LastError());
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

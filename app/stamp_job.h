// One picture through `lumastamp stamp`: what is asked of it (the job), what
// became of it (the outcome), and the steps every route shares. The routes
// themselves (stamp_coefficients, stamp_pipeline, the whole-picture load in
// stamp_file) include this; the choice among them is stamp_route's.
#pragma once

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "app/file_error.h"
#include "app/stamp_template.h"
#include "app/stamping/stamping.h"
#include "image/io_params.h"

namespace lumastamp::app {

struct StampJob {
  std::string input;
  std::string output;
  bool overwrite = false;
  int imageIndex = 0;  // the frame, page or icon image to stamp
  std::vector<image::ParamAssignment> params;  // save settings applied after the load
  bool skipExisting = false;  // an existing output is left alone and reported as skipped
  // The notice with fields filled from each picture; null: the stamper's text as it is.
  const TextTemplate* textTemplate = nullptr;
  bool setCopyright = false;  // the notice also into EXIF, IPTC and XMP copyright
  // JPEG to JPEG is stamped on the coefficients of the blocks under the mark
  // unless this asks for the whole picture decoded and coded again.
  bool fullReencode = false;
  // A source whose reader stepped over damage is written anyway (with its
  // warnings); otherwise the file fails with nothing written.
  bool allowDamaged = false;
  // The whole picture may be streamed, decoded on a second thread while
  // this one encodes; false keeps the two one after the other.
  bool allowStreaming = true;
  // Set once the font system runs (true) or could not start (false). The
  // file is read before waiting on it and the text measured and drawn
  // after, so a batch reads while the fonts start. Invalid: already running.
  std::shared_future<bool> fontsReady;
};

// The roads a picture can take through the stamp.
enum class Route {
  None,          // no road was taken (skipped, or refused before reading)
  Coefficients,  // JPEG to JPEG: only the blocks under the mark decoded and coded again
  Streamed,      // decoded on one thread and encoded on another, a band of rows held
  WholePicture,  // loaded whole, stamped, saved
};
// The name --json gives the route. The two whole-picture roads share "full":
// scripts read it as "every pixel was coded again".
std::string_view RouteName(Route route);

enum class FileStatus { Planned, Stamped, Skipped, SkippedTooSmall, Failed };
std::string_view StatusName(FileStatus status);

// What became of one file; also the source of the per-file report.
struct FileOutcome {
  std::string input;
  std::string output;
  bool ok = false;  // status is Stamped or Skipped
  FileStatus status = FileStatus::Failed;
  FileError error;  // empty on success
  Route route = Route::WholePicture;
  std::string routeNote;  // why that route was taken, when another was possible
  std::vector<std::string> messages;  // complete lines for stderr (warnings, the error)
  std::vector<std::string> warnings;  // damage the reader stepped over, "FILE: warning: reason"

  // Records the failure and its stderr line; returns true for the runners'
  // "this file is settled".
  bool Fail(FileError failure);
  bool Fail(FailureKind kind, const std::string& file, const std::string& reason) {
    return Fail(FileError{kind, file, reason});
  }
  // A reason that already names its file.
  bool Fail(const std::string& reason) { return Fail(FileError{FailureKind::Other, "", reason}); }
  void Succeed() {
    ok = true;
    status = FileStatus::Stamped;
  }
  // "lumastamp: FILE: warning: ..." lines, in order.
  void Warn(const std::string& file, const std::vector<std::string>& warnings);
  // Damage the reader of `job.input` stepped over (reasons without the
  // file's name): reported as warnings, and unless the job allows damaged
  // sources the file fails. False when it failed.
  bool TakeDamage(const StampJob& job, const std::vector<std::string>& reasons);
};

// Orientation, and the text filled from the picture's record and its
// width x height as decoded; returns the notice as it will be stamped (the
// mode's fallback for an empty text).
std::string PrepareNotice(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& params, int width,
                          int height);

// The save fields the job writes with: the source's own JPEG settings, then
// the job's --param settings.
void ApplySaveFields(const StampJob& job, image::IOParams& params);

// The per-file tail every route shares: the job's --param settings and,
// with --set-copyright, the notice in the metadata, applied to the record
// that will be written as `saveFormat`. Returns the warning lines.
std::vector<std::string> ApplyJobToRecord(const StampJob& job, image::IOParams& params, const std::string& notice,
                                          int saveFormat);

// Waits until text can be measured and drawn; false when it never can.
bool WaitForFonts(const StampJob& job);
// Whether WaitForFonts would block now.
bool FontsStarting(const StampJob& job);
inline constexpr const char* kNoFontsError = "cannot draw text: the font system could not be started";
// Said of a source whose reader stepped over damage, when the user did not
// ask for what decoded to be written anyway.
// Said after a layout's "no room" so the user learns what fits a small picture.
inline constexpr const char* kNoRoomHint = " (options that fit it: --frame, or --position with --size)";
inline constexpr const char* kDamagedNotWritten = "damaged: nothing written (--allow-damaged writes what decoded)";

}  // namespace lumastamp::app

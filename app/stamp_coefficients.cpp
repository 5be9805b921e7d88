#include "app/stamp_coefficients.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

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

// A new file beside `target`, created with the usual permissions (0666
// less the umask, as any new output gets).
int CreateBeside(const std::string& target, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target + ".lumastamp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes beside `target` and renames over it, so an existing file is either
// replaced whole or kept as it was.
std::string ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes) {
  std::string temp;
  const int fd = CreateBeside(target, temp);
  if (fd < 0) return target + ": cannot create file: " + std::strerror(errno);
  struct stat existing {};
  if (stat(target.c_str(), &existing) == 0) fchmod(fd, existing.st_mode & 07777);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  const int writeError = done == bytes.size() ? 0 : errno;
  const bool closed = close(fd) == 0;
  if (writeError != 0 || !closed) {
    unlink(temp.c_str());
    return target + ": write error: " + std::strerror(writeError != 0 ? writeError : errno);
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return target + ": cannot replace the file: " + std::strerror(error);
  }
  return "";
}

// Why the job itself rules the coefficients out, or "".
std::string JobNeedsWholePicture(const StampJob& job) {
  if (job.fullReencode) return "a full re-encode was asked for";
  for (const image::ParamAssignment& assignment : job.params)
    for (const std::string_view name : kWholePictureFields)
      if (assignment.field != nullptr && assignment.field->name == name)
        return "--param " + std::string(name) + " recodes every pixel";
  if (job.textTemplate != nullptr && job.textTemplate->HasFields())
    return "the notice's fields are filled from the decoded picture";
  return "";
}

}  // namespace

bool StampJpegCoefficients(stamping::Stamper& stamper, const StampJob& job, FileOutcome& outcome) {
  const image::FileFormatInfo* input = image::ImageIO::FindFileFormat(image::ExtensionOf(job.input));
  if (input == nullptr || input->FileType != image::ioJPEG || job.imageIndex != 0 ||
      image::ImageIO::SaveFormatFor(job.output) != image::ioJPEG)
    return false;
  outcome.routeNote = JobNeedsWholePicture(job);
  if (!outcome.routeNote.empty()) return false;

  image::ImageIO io;
  io.ParamsFromFile(job.input);
  image::IOParams& params = io.Params();
  // A file that is not what its name says, or cannot be read: the full road
  // finds the right reader or gives the reason.
  if (io.Aborting || !io.LastError().empty() || params.FileType != image::ioJPEG) return false;
  // As the full road: placed marks go where the viewer sees the corner.
  stamper.SetOrientation(params.TiffOrientation >= 1 && params.TiffOrientation <= 8 ? params.TiffOrientation : 1);
  for (const image::ParamAssignment& assignment : job.params) assignment.field->set(params, assignment.value);
  std::vector<std::string> messages;
  if (job.setCopyright) {
    const stamping::StampOptions& options = stamper.Options();
    const std::string notice = !options.text.empty()     ? options.text
                               : options.useObjects ? stamping::kObjectFallbackText
                                                    : stamping::kRasterFallbackText;
    for (const std::string& problem : SetCopyrightMetadata(params, notice, image::ioJPEG))
      messages.push_back("lumastamp: " + job.output + ": warning: " + problem);
  }

  std::string areaNote, drawError;
  std::vector<std::string> warnings;
  jpeg::PatchCallbacks callbacks;
  callbacks.area = [&](int width, int height) -> std::optional<jpeg::PatchArea> {
    const std::optional<stamping::MarkRect> area = stamper.MarkArea(width, height);
    if (area && area->width == 0) {
      areaNote = "the notice shows nowhere on the picture";
      return std::nullopt;
    }
    if (!area && stamper.Options().addFrame) areaNote = "the frame enlarges the picture";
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
  image::MemoryStream coded;
  bool aborting = false;
  image::Progress progress(aborting);
  const jpeg::PatchResult patched = jpeg::PatchJpeg(*source, coded, params, callbacks, progress);
  if (patched.outcome != jpeg::PatchOutcome::Patched && drawError.empty()) {
    outcome.routeNote = !areaNote.empty() ? areaNote
                        : patched.outcome == jpeg::PatchOutcome::Unsupported
                            ? patched.reason
                            : "the coefficients could not be patched: " + patched.reason;
    return false;
  }
  outcome.route = "coefficients";
  outcome.routeNote.clear();
  for (const std::string& warning : warnings)
    outcome.messages.push_back("lumastamp: " + job.input + ": warning: " + warning);
  outcome.messages.insert(outcome.messages.end(), messages.begin(), messages.end());
  std::string error = !drawError.empty() ? job.input + ": " + drawError : ReplaceFile(job.output, coded.Bytes());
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

#include "app/stamp_pipeline.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "app/pending_output.h"
#include "app/stamp_metadata.h"
#include "image/image_io.h"
#include "image/row_gate.h"
#include "image/stream.h"

namespace lumastamp::app {

namespace {

using image::ErrorKind;

// The decoding half: reads the file into its own picture on its own thread
// and hands the rows over through the gate. The destructor stops the
// decoder at its next row and joins it.
class BackgroundRead {
 public:
  explicit BackgroundRead(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~BackgroundRead() {
    gate_.Abandon();
    Join();
  }
  BackgroundRead(const BackgroundRead&) = delete;
  BackgroundRead& operator=(const BackgroundRead&) = delete;

  image::RowGate& Gate() { return gate_; }
  // Valid once the gate is open; its rows only as far as the gate says.
  image::ImageBuffer& Picture() { return picture_; }
  // Waits for the decoder; the read's failure worded as a load words it, or "".
  const std::string& Join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void Run() {
    try {
      Read();
    } catch (const std::exception& e) {
      // As the sequential road reports what escapes its load.
      error_ = path_ + ": " + e.what();
    }
    gate_.End();
  }

  void Read() {
    const image::FileFormatInfo* format = image::FindFormatByType(image::ioJPEG);
    std::string reason;
    const std::unique_ptr<image::FileStream> file = image::FileStream::OpenRead(path_, &reason);
    if (format == nullptr || format->Read == nullptr || !file) {
      error_ = path_ + ": cannot open: " + reason;
      return;
    }
    bool aborting = false;
    image::Progress progress(aborting);
    progress.rowsDecoded = [this](int rows) { return gate_.Publish(rows); };
    image::IOParams params;
    params.ResetInfo();
    format->Read(*file, picture_, params, progress, image::ReadOptions{false});
    if (file->Failed() && !aborting)
      progress.Fail(ErrorKind::Io, std::string("read error: ") + std::strerror(file->ErrorNumber()));
    if (aborting)
      error_ = path_ + ": " + (progress.Error() == ErrorKind::None ? std::string("cancelled") : progress.Message());
    else if (picture_.IsEmpty())
      error_ = path_ + ": cannot be read";
  }

  std::string path_;
  image::ImageBuffer picture_;
  image::RowGate gate_;
  std::string error_;
  std::thread thread_;  // last: it starts once everything it touches exists
};

bool JpegToJpeg(const StampJob& job) {
  const image::FileFormatInfo* input = image::ImageIO::FindFileFormat(image::ExtensionOf(job.input));
  return input != nullptr && input->FileType == image::ioJPEG && job.imageIndex == 0 &&
         image::ImageIO::SaveFormatFor(job.output) == image::ioJPEG;
}

// The header as the writer needs it, or none when only a whole load can
// say what is wrong or the load would change the picture after decoding.
std::optional<image::IOParams> ReadHeader(const std::string& path) {
  image::ImageIO io;
  io.ParamsFromFile(path);
  const image::IOParams& params = io.Params();
  if (io.Aborting || !io.LastError().empty() || params.FileType != image::ioJPEG || params.Width <= 0 ||
      params.Height <= 0 || params.GetExifThumbnail() || params.JpegAutoOrientation || io.AutoAdjustDPI)
    return std::nullopt;
  return params;
}

// The mark's rows, full width, stamped apart and put back: the decoder is
// meanwhile filling the rows below them.
class AreaStamp {
 public:
  AreaStamp(stamping::Stamper& stamper, image::ImageBuffer& picture, const stamping::MarkRect& area)
      : stamper_(stamper), picture_(picture), top_(area.top), rows_(area.height) {}

  int Top() const { return top_; }
  int Bottom() const { return top_ + rows_; }  // one past the last row
  const std::string& Error() const { return error_; }
  const std::vector<std::string>& Warnings() const { return warnings_; }

  bool Draw() {
    try {
      return DrawRows();
    } catch (const std::bad_alloc&) {
      error_ = "not enough memory to draw the notice";
    } catch (const std::exception& e) {
      error_ = e.what();
    }
    return false;
  }

 private:
  bool DrawRows() {
    const int width = picture_.Width();
    const std::size_t rowBytes = std::size_t(width) * 3;
    image::ImageBuffer part;
    if (!part.Allocate(width, rows_, image::pf24RGB)) {
      error_ = "not enough memory for the rows under the mark";
      return false;
    }
    for (int y = 0; y < rows_; ++y) std::memcpy(part.Scanline(y), picture_.Scanline(top_ + y), rowBytes);
    const stamping::StampResult result = stamper_.StampPart(part, width, picture_.Height(), 0, top_);
    warnings_ = result.warnings;
    if (!result.ok) {
      error_ = result.error;
      return false;
    }
    if (part.Width() != width || part.Height() != rows_ || part.PixelFormat() != image::pf24RGB) {
      error_ = "the notice changed the shape of the rows under it";
      return false;
    }
    for (int y = 0; y < rows_; ++y) std::memcpy(picture_.Scanline(top_ + y), part.Scanline(y), rowBytes);
    return true;
  }

  stamping::Stamper& stamper_;
  image::ImageBuffer& picture_;
  int top_, rows_;
  std::string error_;
  std::vector<std::string> warnings_;
};

// What the encoding half saw.
struct WriteOutcome {
  bool failed = false;
  bool rowsMissing = false;  // the decoder ended short: the read's error says why
  std::string error;         // the writer's own failure
};

WriteOutcome Encode(image::Stream& stream, image::IOParams& params, BackgroundRead& read, AreaStamp& stamp) {
  WriteOutcome outcome;
  bool aborting = false;
  image::Progress progress(aborting);
  bool stamped = false;
  image::RowGate& gate = read.Gate();
  progress.rowNeeded = [&](int y) {
    if (y >= stamp.Top() && !stamped) {
      if (!gate.WaitRows(stamp.Bottom())) {
        outcome.rowsMissing = true;
        return false;
      }
      stamped = true;
      if (!stamp.Draw()) return false;
    }
    if (gate.WaitRows(y + 1)) return true;
    outcome.rowsMissing = true;
    return false;
  };
  const image::FileFormatInfo* format = image::FindFormatByType(image::ioJPEG);
  try {
    format->Write(stream, read.Picture(), params, progress);
  } catch (const std::bad_alloc&) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to write the file");
  } catch (const std::exception& error) {
    progress.Fail(ErrorKind::Io, std::string("the writer failed: ") + error.what());
  }
  outcome.failed = aborting;
  outcome.error = progress.Message();
  return outcome;
}

}  // namespace

bool StampOverlapped(stamping::Stamper& stamper, const StampJob& job, FileOutcome& outcome) {
  if (!JpegToJpeg(job) || stamper.Options().addFrame) return false;
  std::optional<image::IOParams> header = ReadHeader(job.input);
  if (!header) return false;
  image::IOParams& params = *header;
  const int width = params.Width, height = params.Height;
  auto fail = [&](const std::string& reason) {
    outcome.error = reason;
    outcome.messages.push_back("lumastamp: " + reason);
    return true;
  };

  // Decoding starts while the fonts may still be starting.
  BackgroundRead read(job.input);
  const std::string notice = PrepareNotice(stamper, job, params, width, height);
  if (!WaitForFonts(job)) return fail(job.input + ": " + kNoFontsError);
  const std::optional<stamping::MarkRect> area = stamper.MarkArea(width, height);
  // A mark over half the picture or more leaves little to overlap and
  // would hold a second copy of those rows.
  if (!area || area->width <= 0 || area->height <= 0 || std::int64_t(area->height) * 2 > height) return false;

  if (!read.Gate().WaitOpen()) {
    const std::string& error = read.Join();
    return fail(error.empty() ? job.input + ": cannot be read" : error);
  }
  image::ImageBuffer& picture = read.Picture();
  // The header promised another picture than the decoder made (a scaled
  // read): the sequential road handles that.
  if (picture.Width() != width || picture.Height() != height || picture.PixelFormat() != image::pf24RGB)
    return false;

  for (const image::ParamAssignment& assignment : job.params) assignment.field->set(params, assignment.value);
  std::vector<std::string> metadataWarnings;
  if (job.setCopyright)
    for (const std::string& problem : SetCopyrightMetadata(params, notice, image::ioJPEG))
      metadataWarnings.push_back("lumastamp: " + job.output + ": warning: " + problem);

  PendingOutput output(job.output);
  AreaStamp stamp(stamper, picture, *area);
  WriteOutcome written;
  if (output.Stream() != nullptr) written = Encode(*output.Stream(), params, read, stamp);
  // A writer failing on its own needs no more rows.
  const bool writerFailed = written.failed && !written.rowsMissing && stamp.Error().empty();
  if (writerFailed) read.Gate().Abandon();
  const std::string readError = read.Join();
  outcome.overlapped = true;
  // The sequential road's order: the read, the stamp, the metadata, the save.
  if (!readError.empty() && !writerFailed) return fail(readError);
  for (const std::string& warning : stamp.Warnings())
    outcome.messages.push_back("lumastamp: " + job.input + ": warning: " + warning);
  if (!stamp.Error().empty()) return fail(job.input + ": " + stamp.Error());
  outcome.messages.insert(outcome.messages.end(), metadataWarnings.begin(), metadataWarnings.end());
  if (output.Stream() == nullptr) return fail(output.Error());
  if (written.failed) return fail(job.output + ": " + (written.error.empty() ? "cancelled" : written.error));
  if (const std::string error = output.Keep(); !error.empty()) return fail(error);
  outcome.ok = true;
  outcome.status = "stamped";
  return true;
}

}  // namespace lumastamp::app

#include "app/stamp_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "app/pending_output.h"
#include "image/image_io.h"
#include "image/row_gate.h"
#include "image/stream.h"

namespace lumastamp::app {

namespace {

using image::ErrorKind;

// The decoded rows between the decoder and the encoder, as wide as the
// framed canvas, in blocks of rows: a block is made when the decoder
// reaches it and kept for reuse once the encoder is past it, so only the
// rows between the two are held, never the whole picture.
class RowBlocks {
 public:
  static constexpr int kBlockRows = 16;

  explicit RowBlocks(std::size_t rowBytes) : rowBytes_(rowBytes) {}

  // Row y; its block is made when it does not exist yet (the decoder's
  // side) or throws std::bad_alloc. Once drained, every row is written to
  // one scratch block.
  std::uint8_t* Row(int y) {
    const std::lock_guard lock(mutex_);
    std::unique_ptr<std::uint8_t[]>& block = blocks_[draining_ ? -1 : y / kBlockRows];
    if (!block) {
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      } else {
        block = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes_ * kBlockRows);
      }
    }
    return block.get() + rowBytes_ * std::size_t(y % kBlockRows);
  }

  // Nobody takes rows any more: the blocks go, and further rows are
  // decoded into scratch only.
  void Drain() {
    const std::lock_guard lock(mutex_);
    draining_ = true;
    blocks_.clear();
    spare_.clear();
  }

  // The encoder is done with the rows before `row`.
  void Release(int row) {
    const std::lock_guard lock(mutex_);
    for (auto it = blocks_.begin(); it != blocks_.end() && (it->first + 1) * kBlockRows <= row;) {
      spare_.push_back(std::move(it->second));
      it = blocks_.erase(it);
    }
  }

 private:
  const std::size_t rowBytes_;
  std::mutex mutex_;
  std::map<int, std::unique_ptr<std::uint8_t[]>> blocks_;  // by block number
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  bool draining_ = false;
};

// The decoding half: reads the file through its format's row reader on
// its own thread and hands the rows over through the gate, each `margin`
// pixels in from the left of a canvas row. The destructor stops the
// decoder at its next row and joins it.
class BackgroundRead final : public image::RowSink {
 public:
  BackgroundRead(std::string path, const image::FileFormatInfo& format, int width, int height, int margin)
      : path_(std::move(path)),
        format_(format),
        width_(width),
        height_(height),
        margin_(margin),
        rows_(std::size_t(width + 2 * margin) * 3),
        thread_([this] { Run(); }) {}
  ~BackgroundRead() override {
    gate_.Abandon();
    Join();
  }
  BackgroundRead(const BackgroundRead&) = delete;
  BackgroundRead& operator=(const BackgroundRead&) = delete;

  image::RowGate& Gate() { return gate_; }
  // Canvas row y of the picture, once the gate has it and until it is
  // released.
  std::uint8_t* CanvasRow(int y) { return rows_.Row(y); }
  void Release(int row) { rows_.Release(row); }
  void Drain() { rows_.Drain(); }
  // The decoder made another picture than the header promised (a scaled
  // read, another pixel format) or could not hand out its rows: the
  // whole-picture road handles that.
  bool Mismatched() const { return mismatched_; }
  // Waits for the decoder; the read's failure worded as a load words it, or "".
  const std::string& Join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }
  // Damage the decoder stepped over; complete once joined.
  const std::vector<std::string>& Warnings() const { return warnings_; }

  // --- RowSink, on the decoder's thread
  std::string Start(int width, int height, image::PixelFormatCode format) override {
    if (width == width_ && height == height_ && format == image::pf24RGB) {
      started_ = true;
      return "";
    }
    mismatched_ = true;
    return "the rows are not those of the header";
  }
  std::uint8_t* Row(int y) override { return rows_.Row(y) + std::size_t(margin_) * 3; }
  bool Done(int rows) override { return gate_.Publish(rows); }

 private:
  void Run() {
    try {
      Read();
    } catch (const std::bad_alloc&) {
      error_ = path_ + ": not enough memory for the rows being decoded";
    } catch (const std::exception& e) {
      // As the sequential road reports what escapes its load.
      error_ = path_ + ": " + e.what();
    }
    gate_.End();
  }

  void Read() {
    std::string reason;
    const std::unique_ptr<image::FileStream> file = image::FileStream::OpenRead(path_, &reason);
    if (!file) {
      error_ = path_ + ": cannot open: " + reason;
      return;
    }
    bool aborting = false;
    image::Progress progress(aborting);
    // The header read has the record already: this read is for the pixels.
    image::IOParams params;
    params.ResetInfo();
    format_.ReadRows(*file, *this, params, progress);
    // A reader that cannot hand out this file's rows says so before the
    // first: the file takes the whole road as if the header had said it.
    if (!started_ && progress.Error() == ErrorKind::Unsupported) mismatched_ = true;
    warnings_ = progress.Warnings();
    if (file->Failed() && !aborting)
      progress.Fail(ErrorKind::Io, std::string("read error: ") + std::strerror(file->ErrorNumber()));
    if (aborting)
      error_ = path_ + ": " + (progress.Error() == ErrorKind::None ? std::string("cancelled") : progress.Message());
    else if (!started_)
      error_ = path_ + ": cannot be read";
  }

  std::string path_;
  const image::FileFormatInfo& format_;
  const int width_, height_, margin_;
  RowBlocks rows_;
  image::RowGate gate_;
  std::atomic<bool> mismatched_{false};
  bool started_ = false;  // the decoder's own
  std::string error_;
  std::vector<std::string> warnings_;
  std::thread thread_;  // last: it starts once everything it touches exists
};

// The canvas's rows as the encoder takes them, top-down: the decoder's rows
// as they come, framed in place when the notice has a frame, with the
// mark's rectangle laid in once drawn. Rows behind the encoder go back to
// the system and the decoder is held to a band of rows ahead of it, so the
// picture is never resident whole.
class CanvasRows {
 public:
  // The reader's picture holds the w x h pixels from column `band` on, in
  // rows w + 2 band wide.
  CanvasRows(stamping::Stamper& stamper, BackgroundRead& read, int w, int h, const stamping::MarkRect& area, int band)
      : stamper_(stamper),
        read_(read),
        w_(w),
        h_(h),
        band_(band),
        area_(area),
        background_(stamper.View().Background()) {
    // The picture's rows under the mark; none when it lies in the frame.
    const int first = std::clamp(area.top - band, 0, h_), last = std::clamp(area.top + area.height - band, 0, h_);
    rowsUnderMark_ = first < last ? last : 0;
    window_ = RowsAhead(Width());
  }

  // How many rows `width` pixels wide the decoder may hold that the encoder
  // has not taken yet.
  static int RowsAhead(int width) {
    return int(std::max<std::size_t>(16, kDecodedAhead / (std::size_t(std::max(width, 1)) * 3)));
  }

  int Width() const { return w_ + 2 * band_; }
  int Height() const { return h_ + 2 * band_; }
  bool RowsMissing() const { return rowsMissing_; }
  const std::string& Error() const { return error_; }
  const std::vector<std::string>& Warnings() const { return warnings_; }

  const std::uint8_t* Row(int y) {
    // The picture's rows before this one are written.
    const int written = std::clamp(y - band_, 0, h_);
    HoldDecoder(y, written);
    GiveBack(written);
    const bool marked = y >= area_.top && y < area_.top + area_.height;
    if (marked && !stamped_ && !Stamp()) return nullptr;
    std::uint8_t* row = PlainRow(y);
    if (row != nullptr && marked)
      std::memcpy(row + std::size_t(area_.left) * 3, part_.Scanline(y - area_.top), std::size_t(area_.width) * 3);
    return row;
  }

 private:
  // What the decoder may hold that the encoder has not taken yet.
  static constexpr std::size_t kDecodedAhead = 4u << 20;

  // Canvas row y as it is without the mark: the decoded row framed in
  // place, or a row of the bands.
  std::uint8_t* PlainRow(int y) {
    const int source = y - band_;
    if (source < 0 || source >= h_) return FramedBandRow(y);
    if (!WaitFor(source + 1)) return nullptr;
    std::uint8_t* row = read_.CanvasRow(source);
    if (band_ > 0 && !FrameInPlace(row, y)) return nullptr;
    return row;
  }

  bool WaitFor(int rows) {
    if (read_.Gate().WaitRows(rows)) return true;
    rowsMissing_ = true;
    return false;
  }

  // The decoder goes on a band ahead of the encoder; once the encoder is at
  // the mark, at least to the mark's last row, which the mark waits for.
  void HoldDecoder(int y, int written) {
    const int allowed = y >= area_.top ? std::max(written + window_, rowsUnderMark_) : written + window_;
    if (allowed >= allowed_ + 16 || allowed_ == 0) {
      read_.Gate().Allow(allowed);
      allowed_ = allowed;
    }
  }

  void GiveBack(int written) {
    if (written - givenBack_ < RowBlocks::kBlockRows && written < h_) return;
    read_.Release(written);
    givenBack_ = written;
  }

  bool OneRow(image::ImageBuffer& row) {
    if (!row.IsEmpty() || row.Allocate(Width(), 1, image::pf24RGB)) return true;
    error_ = "not enough memory for a row of the frame";
    return false;
  }

  // A row of the frame's bands above and below the picture.
  std::uint8_t* FramedBandRow(int y) {
    if (!OneRow(bandRow_)) return nullptr;
    stamping::FrameRows(bandRow_, w_, h_, y, background_);
    return bandRow_.Scanline(0);
  }

  // Between the rings' top and bottom edges every row's frame is the same,
  // and its rings lie within the bands and the picture's outermost pixels:
  // those columns come from one framed row, over the decoded row's margins.
  // The picture's first and last rows, which the rings' edges cross, are
  // framed whole.
  bool FrameInPlace(std::uint8_t* row, int y) {
    const bool between = y > band_ && y < band_ + h_ - 1;
    const std::size_t side = std::size_t(band_ + 1) * 3, right = std::size_t(Width()) * 3 - side;
    if (between) {
      if (middleRow_.IsEmpty()) {
        if (!OneRow(middleRow_)) return false;
        stamping::FrameRows(middleRow_, w_, h_, band_ + 1, background_);
      }
      std::memcpy(row, middleRow_.Scanline(0), side);
      std::memcpy(row + right, middleRow_.Scanline(0) + right, side);
      return true;
    }
    if (!OneRow(bandRow_)) return false;
    std::memcpy(bandRow_.Scanline(0), row, std::size_t(Width()) * 3);
    stamping::FrameRows(bandRow_, w_, h_, y, background_);
    std::memcpy(row, bandRow_.Scanline(0), std::size_t(Width()) * 3);
    return true;
  }

  bool Stamp() {
    if (rowsUnderMark_ > 0 && !WaitFor(rowsUnderMark_)) return false;
    stamped_ = true;
    try {
      return DrawMark();
    } catch (const std::bad_alloc&) {
      error_ = "not enough memory to draw the notice";
    } catch (const std::exception& e) {
      error_ = e.what();
    }
    return false;
  }

  // The notice is drawn on a copy of the mark's rectangle alone, laid into
  // each of its rows as the encoder takes them.
  bool DrawMark() {
    if (!part_.Allocate(area_.width, area_.height, image::pf24RGB)) {
      error_ = "not enough memory for the pixels under the mark";
      return false;
    }
    for (int y = 0; y < area_.height; ++y) {
      const std::uint8_t* row = PlainRow(area_.top + y);
      if (row == nullptr) return false;
      std::memcpy(part_.Scanline(y), row + std::size_t(area_.left) * 3, std::size_t(area_.width) * 3);
    }
    const stamping::StampResult result = stamper_.StampPart(part_, w_, h_, area_.left, area_.top);
    warnings_ = result.warnings;
    if (!result.ok) {
      error_ = result.error;
      return false;
    }
    if (part_.Width() != area_.width || part_.Height() != area_.height || part_.PixelFormat() != image::pf24RGB) {
      error_ = "the notice changed the shape of the rows under it";
      return false;
    }
    return true;
  }

  stamping::Stamper& stamper_;
  BackgroundRead& read_;
  const int w_, h_, band_;
  const stamping::MarkRect area_;
  const platform::ColorValue background_;
  int rowsUnderMark_ = 0;
  int window_ = 16;
  int allowed_ = 0, givenBack_ = 0;
  image::ImageBuffer part_;       // the mark's rectangle, stamped
  image::ImageBuffer bandRow_;    // a row framed whole
  image::ImageBuffer middleRow_;  // a row between the rings' edges, framed
  bool stamped_ = false;
  bool rowsMissing_ = false;
  std::string error_;
  std::vector<std::string> warnings_;
};

// What the encoding half saw.
struct WriteOutcome {
  bool failed = false;
  bool rowsMissing = false;  // the decoder ended short: the read's error says why
  std::string error;         // the writer's own failure
};

WriteOutcome Encode(const image::FileFormatInfo& writer, image::Stream& stream, image::IOParams& params,
                    CanvasRows& rows) {
  WriteOutcome outcome;
  bool aborting = false;
  image::Progress progress(aborting);
  try {
    writer.WriteRows(stream, rows.Width(), rows.Height(), [&rows](int y) { return rows.Row(y); }, params, progress);
  } catch (const std::bad_alloc&) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to write the file");
  } catch (const std::exception& error) {
    progress.Fail(ErrorKind::Io, std::string("the writer failed: ") + error.what());
  }
  outcome.failed = aborting;
  outcome.rowsMissing = rows.RowsMissing();
  outcome.error = progress.Message();
  return outcome;
}

}  // namespace

bool StampStreamed(stamping::Stamper& stamper, const StampJob& job, const image::IOParams& header,
                   FileOutcome& outcome) {
  image::IOParams params = header;
  const int width = params.Width, height = params.Height;
  auto fail = [&](const std::string& reason) { return outcome.Fail(reason); };
  // The planner takes this road only where both formats stream.
  const image::FileFormatInfo* reader = image::FindFormatByType(header.FileType);
  const int outputType = image::ImageIO::SaveFormatFor(job.output);
  const image::FileFormatInfo* writer = image::FindFormatByType(outputType);
  if (reader == nullptr || reader->ReadRows == nullptr || writer == nullptr || writer->WriteRows == nullptr)
    return false;

  // Decoding starts while the fonts may still be starting.
  const int band = stamper.Options().addFrame ? stamping::kFrameBand : 0;
  BackgroundRead read(job.input, *reader, width, height, band);
  read.Gate().Allow(CanvasRows::RowsAhead(width + 2 * band));
  const std::string notice = PrepareNotice(stamper, job, params, width, height);
  if (!WaitForFonts(job)) return fail(job.input + ": " + kNoFontsError);
  const std::optional<stamping::MarkRect> area = stamper.MarkArea(width, height);
  // A mark over half the picture or more leaves little to overlap and
  // would hold a second copy of those rows.
  if (!area || area->width <= 0 || area->height <= 0 || std::int64_t(area->height) * 2 > height + 2 * band)
    return false;

  if (!read.Gate().WaitOpen()) {
    const std::string& error = read.Join();
    if (read.Mismatched()) return false;
    return fail(error.empty() ? job.input + ": cannot be read" : error);
  }

  const std::vector<std::string> metadataWarnings = ApplyJobToRecord(job, params, notice, outputType);

  PendingOutput output(job.output);
  CanvasRows stamp(stamper, read, width, height, *area, band);
  WriteOutcome written;
  if (output.Stream() != nullptr) written = Encode(*writer, *output.Stream(), params, stamp);
  // A writer failing on its own needs no more rows.
  const bool writerFailed = written.failed && !written.rowsMissing && stamp.Error().empty();
  if (writerFailed) {
    read.Gate().Abandon();
  } else {
    // A failed read is told before a failed stamp: the decoder goes on to
    // the end, its rows no longer kept.
    read.Drain();
    read.Gate().Allow(INT_MAX);
  }
  const std::string readError = read.Join();
  outcome.route = Route::Streamed;
  // The sequential road's order: the read, the stamp, the metadata, the save.
  if (!readError.empty() && !writerFailed) return fail(readError);
  if (!outcome.TakeDamage(job, read.Warnings())) return true;
  outcome.Warn(job.input, stamp.Warnings());
  if (!stamp.Error().empty()) return fail(job.input + ": " + stamp.Error());
  outcome.messages.insert(outcome.messages.end(), metadataWarnings.begin(), metadataWarnings.end());
  if (output.Stream() == nullptr) return fail(output.Error());
  if (written.failed) return fail(job.output + ": " + (written.error.empty() ? "cancelled" : written.error));
  if (const std::string error = output.Keep(); !error.empty()) return fail(error);
  outcome.Succeed();
  return true;
}

}  // namespace lumastamp::app

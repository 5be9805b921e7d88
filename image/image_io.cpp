#include "image/image_io.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "image/pending_file.h"
#include "image/resample.h"

namespace lumastamp::image {

namespace {

constexpr std::size_t kSniffBytes = 64 * 1024;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

bool IsVideo(std::span<const std::uint8_t> head, std::int64_t) {
  return head.size() >= 12 && std::equal(head.begin(), head.begin() + 4, "RIFF") &&
         std::equal(head.begin() + 8, head.begin() + 12, "AVI ");
}

// Whether `list` (";"-separated) holds `name`, both compared in lower case.
bool ListHolds(std::string_view list, const std::string& name) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (Lower(std::string(list.substr(start, end - start))) == name) return true;
    start = end + 1;
  }
  return false;
}

// Every row's content tests, and the video test no row has, in detection
// order.
struct RankedTest {
  DetectionRank rank;
  std::size_t row;
  int fileType;
  TestFunction test;
};

std::vector<RankedTest> DetectionOrder() {
  std::vector<RankedTest> order{{DetectionRank::Video, 0, ioAVI, IsVideo}};
  const std::vector<FileFormatInfo>& table = FormatTable();
  for (std::size_t row = 0; row < table.size(); ++row)
    for (const ContentTest& test : table[row].Tests)
      if (test.test) order.push_back({test.rank, row, table[row].FileType, test.test});
  std::stable_sort(order.begin(), order.end(), [](const RankedTest& a, const RankedTest& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.row < b.row;
  });
  return order;
}

SaveStreamWrapper& SaveWrapper() {
  static SaveStreamWrapper wrapper;
  return wrapper;
}

}  // namespace

void SetSaveStreamWrapperForTesting(SaveStreamWrapper wrapper) { SaveWrapper() = std::move(wrapper); }

std::vector<FileFormatInfo>& FormatTable() {
  static std::vector<FileFormatInfo> table;
  return table;
}

const FileFormatInfo* FindFormatByType(int fileType) {
  for (const FileFormatInfo& entry : FormatTable())
    if (entry.FileType == fileType) return &entry;
  return nullptr;
}

std::string ExtensionOf(const std::string& fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(fileName.substr(dot + 1));
}

bool HeadTextIs(std::span<const std::uint8_t> head, std::size_t limit, std::string_view text) {
  std::size_t length = 0;
  while (length < std::min(limit, head.size()) && head[length] != 0) ++length;
  return std::string_view(reinterpret_cast<const char*>(head.data()), length) == text;
}

ImageIO::ImageIO() : ownImage_(std::make_unique<ImageBuffer>()), image_(ownImage_.get()) {}

ImageIO::ImageIO(ImageBuffer* image) : image_(image) {}

const FileFormatInfo* ImageIO::FindFileFormat(const std::string& extension) {
  std::string ext = Lower(extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  for (const FileFormatInfo& entry : FormatTable())
    if (ListHolds(entry.Extensions, ext)) return &entry;
  return nullptr;
}

int ImageIO::SaveFormatFor(const std::string& fileName) {
  const std::string ext = ExtensionOf(fileName);
  if (ext.empty()) return 0;
  for (const FileFormatInfo& entry : FormatTable())
    if (ListHolds(entry.SaveExtensions, ext)) return entry.FileType;
  const FileFormatInfo* entry = FindFileFormat(ext);
  return entry && !entry->InternalFormat && entry->Write ? entry->FileType : 0;
}

int ImageIO::FindStreamFormat(Stream& stream) {
  const std::int64_t start = stream.Position();
  const std::int64_t size = stream.Size() - start;
  std::vector<std::uint8_t> buffer(std::size_t(std::clamp<std::int64_t>(size, 0, kSniffBytes)));
  const std::size_t got = stream.Read(buffer.data(), buffer.size());
  stream.Seek(start);
  const std::span<const std::uint8_t> head(buffer.data(), got);
  for (const RankedTest& test : DetectionOrder())
    if (test.test(head, size)) return test.fileType;
  return 0;
}

Progress ImageIO::MakeProgress() {
  Progress progress(Aborting);
  progress.sender = this;
  progress.callback = [this](int percent) {
    if (OnProgress) OnProgress(this, percent);
  };
  return progress;
}

void ImageIO::Finish() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void ImageIO::Fail(ErrorKind kind, const std::string& what, const std::string& reason) {
  Aborting = true;
  lastErrorKind_ = kind;
  lastError_ = what + ": " + reason;
}

void ImageIO::TakeError(const Progress& progress, const std::string& what) {
  lastWarnings_.clear();
  for (const std::string& warning : progress.Warnings()) lastWarnings_.push_back(what + ": warning: " + warning);
  if (!Aborting) return;
  if (progress.Error() == ErrorKind::None)
    Fail(ErrorKind::Cancelled, what, "cancelled");
  else
    Fail(progress.Error(), what, progress.Message());
}

void ImageIO::LoadFromFile(const std::string& fileName) {
  lastError_.clear();
  lastWarnings_.clear();
  lastErrorKind_ = ErrorKind::None;
  if (!image_) return;
  if (fileName.empty()) {
    Fail(ErrorKind::Io, "(no name)", "no file name given");
    Finish();
    return;
  }
  const FileFormatInfo* format = FindFileFormat(ExtensionOf(fileName));
  if (!format) {
    Fail(ErrorKind::Unsupported, fileName, "unknown file extension");
    Finish();
    return;
  }
  Load(nullptr, fileName, format, false);
}

void ImageIO::ParamsFromFile(const std::string& fileName) {
  lastError_.clear();
  lastWarnings_.clear();
  lastErrorKind_ = ErrorKind::None;
  const FileFormatInfo* format = FindFileFormat(ExtensionOf(fileName));
  if (!format) {
    Fail(ErrorKind::Unsupported, fileName.empty() ? "(no name)" : fileName, "unknown file extension");
    Finish();
    return;
  }
  Load(nullptr, fileName, format, true);
}

void ImageIO::LoadFromStream(Stream& stream) {
  lastError_.clear();
  lastWarnings_.clear();
  lastErrorKind_ = ErrorKind::None;
  if (!image_) return;
  const FileFormatInfo* format = FindFormatByType(FindStreamFormat(stream));
  if (!format) {
    Fail(ErrorKind::Unsupported, "(stream)", "unknown picture format");
    Finish();
    return;
  }
  Load(&stream, "", format, false);
}

void ImageIO::ParamsFromStream(Stream& stream) {
  lastError_.clear();
  lastWarnings_.clear();
  lastErrorKind_ = ErrorKind::None;
  const FileFormatInfo* format = FindFormatByType(FindStreamFormat(stream));
  if (!format) {
    Fail(ErrorKind::Unsupported, "(stream)", "unknown picture format");
    Finish();
    return;
  }
  Load(&stream, "", format, true);
}

void ImageIO::Load(Stream* stream, const std::string& fileName, const FileFormatInfo* format, bool paramsOnly) {
  const std::string what = fileName.empty() ? "(stream)" : fileName;
  Aborting = true;
  Progress progress = MakeProgress();
  params_.ResetInfo();

  std::unique_ptr<FileStream> file;
  if (!stream) {
    std::string reason;
    file = FileStream::OpenRead(fileName, &reason);
    if (!file) {
      Fail(ErrorKind::Io, what, "cannot open: " + reason);
      Finish();
      return;
    }
    stream = file.get();
  }
  if (!format->Read) {
    Fail(ErrorKind::Unsupported, what, "reading " + format->FullName + " files is not supported");
    Finish();
    return;
  }

  Aborting = false;
  params_.MetafileBackground = Background;  // what a rendered metafile is drawn on
  if (!paramsOnly) image_->RemoveAlphaChannel(false);
  ImageBuffer scratch;  // a parameters-only read must not touch the picture
  format->Read(*stream, paramsOnly ? scratch : *image_, params_, progress, ReadOptions{paramsOnly});
  if (file && file->Failed() && !Aborting)
    progress.Fail(ErrorKind::Io, std::string("read error: ") + std::strerror(file->ErrorNumber()));

  if (!format->SkipDefaultResolution) {
    if (params_.DpiX() < 2) params_.SetDpiX(kDefaultDpi);
    if (params_.DpiY() < 2) params_.SetDpiY(kDefaultDpi);
  }
  if (AutoAdjustDPI && !Aborting && !paramsOnly) AdjustDpi();
  params_.FileName = fileName;
  params_.FileType = format->FileType;
  TakeError(progress, what);
  Finish();
}

void ImageIO::AdjustDpi() {
  ImageBuffer& image = *image_;
  const int dpiX = params_.DpiX(), dpiY = params_.DpiY();
  if (image.IsEmpty() || dpiX <= 0 || dpiY <= 0 || dpiX == dpiY) return;
  std::int64_t width = image.Width(), height = image.Height();
  int newDpiX = dpiX, newDpiY = dpiY;
  if (params_.Height < params_.Width) {
    height = std::int64_t(std::trunc(double(height) / dpiY * dpiX));
    newDpiY = dpiX;
  } else {
    width = std::int64_t(std::trunc(double(width) / dpiX * dpiY));
    newDpiX = dpiY;
  }
  // Resolutions come from the file: a wild ratio must not size a huge picture.
  const PixelFormatCode format = FilteredAdjustDPI ? pf24RGB : image.PixelFormat();
  if (!ImageBuffer::CanAllocate(width, height, format)) return;

  std::unique_ptr<ImageBuffer> alpha;
  if (image.HasAlphaChannel()) {
    alpha = std::make_unique<ImageBuffer>();
    if (!ResizeNearest(image.AlphaChannel(), *alpha, int(width), int(height))) return;
  }
  ImageBuffer resized;
  if (FilteredAdjustDPI) {
    image.SetPixelFormat(pf24RGB);
    if (!ResizeLinear(image, resized, int(width), int(height))) return;
  } else if (!ResizeNearest(image, resized, int(width), int(height))) {
    return;
  }
  resized.MoveTo(image);
  if (alpha) image.SetAlphaChannel(std::move(alpha));
  params_.SetDpiX(newDpiX);
  params_.SetDpiY(newDpiY);
}

void ImageIO::SaveToStream(Stream& stream, int fileType) {
  lastError_.clear();
  lastWarnings_.clear();
  lastErrorKind_ = ErrorKind::None;
  const FileFormatInfo* format = FindFormatByType(fileType);
  Aborting = true;
  if (!format || !format->Write) {
    Fail(ErrorKind::Unsupported, "(stream)", "no writer for this format");
    Finish();
    return;
  }
  if (!image_ || image_->IsEmpty()) {
    Fail(ErrorKind::Corrupt, "(stream)", "no picture to save");
    Finish();
    return;
  }
  Progress progress = MakeProgress();
  Aborting = false;
  RunWriter(*format, stream, progress, StreamHeaders);
  if (stream.Failed() && !Aborting) progress.Fail(ErrorKind::Io, "write error");
  params_.FileType = format->FileType;
  TakeError(progress, "(stream)");
  Finish();
}

// A writer that throws has failed like any other; the exception must not
// skip the removal of the temporary file.
void ImageIO::RunWriter(const FileFormatInfo& format, Stream& stream, Progress& progress, bool framed) {
  const WriteFunction write = framed && format.WriteFramed ? format.WriteFramed : format.Write;
  try {
    write(stream, *image_, params_, progress);
  } catch (const std::bad_alloc&) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to write the file");
  } catch (const std::exception& error) {
    progress.Fail(ErrorKind::Io, std::string("the writer failed: ") + error.what());
  }
}

void ImageIO::SaveToFile(const std::string& fileName) {
  lastError_.clear();
  lastWarnings_.clear();
  lastErrorKind_ = ErrorKind::None;
  if (fileName.empty()) return;
  const FileFormatInfo* format = FindFormatByType(SaveFormatFor(fileName));
  if (!format || !format->Write) {
    const std::string ext = ExtensionOf(fileName);
    Fail(ErrorKind::Unsupported, fileName,
         format ? "writing " + format->FullName + " files is not supported"
                : ext.empty() ? "no file extension to choose a format" : "no writer for the extension ." + ext);
    Finish();
    return;
  }
  Aborting = true;
  if (!image_ || image_->IsEmpty()) {
    Fail(ErrorKind::Corrupt, fileName, "no picture to save");
    Finish();
    return;
  }
  Progress progress = MakeProgress();

  // Write beside the target and rename over it only after success, so a
  // failing writer never destroys the file that was there.
  PendingFile pending(fileName);
  if (pending.Stream() == nullptr) {
    Fail(ErrorKind::Io, fileName,
         std::string("cannot create a temporary file beside it: ") + std::strerror(pending.CreateError()));
    Finish();
    return;
  }
  FileStream& file = *pending.Stream();
  const std::unique_ptr<Stream> wrapped = SaveWrapper() ? SaveWrapper()(file) : nullptr;
  Stream& stream = wrapped ? *wrapped : file;
  Aborting = false;
  RunWriter(*format, stream, progress);
  // A full disk shows first as a writer that cannot finish its file; the
  // system's reason is what the user can act on.
  if (file.Failed()) {
    const std::string writerSaid = Aborting ? progress.Message() : "";
    progress.ClearError();
    progress.Fail(ErrorKind::Io, (writerSaid.empty() ? "" : writerSaid + ": ") + pending.WriteError());
  } else if (!Aborting && stream.Failed()) {
    progress.Fail(ErrorKind::Io, pending.WriteError());
  }
  if (!Aborting)
    if (const std::string why = pending.Keep(); !why.empty()) progress.Fail(ErrorKind::Io, why);
  if (!Aborting) {
    // The folder is not synced: after a crash a replaced file is the old one
    // or the whole new one; a new name may be missing or short.
    params_.FileName = fileName;
    params_.FileType = format->FileType;
  }
  TakeError(progress, fileName);
  Finish();
}

}  // namespace lumastamp::image

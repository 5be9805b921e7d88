/*
 * Loads and saves pictures through a table of format entries, choosing the entry by file extension
 * or by sniffing the first bytes of a stream, then running that entry's reader or writer on the
 * ImageBuffer. Each public entry point clears the last error and warnings, sets Aborting while it
 * checks its inputs and clears it just before the reader or writer runs. Afterwards TakeError
 * turns the Progress outcome into lastError_ and lastWarnings_, and Finish reports 100 percent. A
 * load may also equalise unequal horizontal and vertical resolutions by resampling. A file save
 * goes to a PendingFile beside the target and is kept only on success.
 */
#include "image/image_io.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "image/pending_file.h"
#include "image/resample.h"

namespace lumastamp::image {

namespace {

// Upper bound on the bytes read for detection; a shorter stream gets a buffer of its remaining
// size.
constexpr std::size_t kSniffBytes = 64 * 1024;

// The writer chosen by a save name's extension, before the table is asked.
struct SaveExtension {
  const char* extension;
  int fileType;
};
// Checked before FindFileFormat, so these extensions pick the writer listed here whatever entry of
// the format table also claims them.
constexpr SaveExtension kSaveExtensions[] = {
    {"jpg", ioJPEG}, {"jpeg", ioJPEG}, {"jpe", ioJPEG}, {"jif", ioJPEG},  {"jp2", ioJP2},   {"j2k", ioJ2K},
    {"jpc", ioJ2K},  {"j2c", ioJ2K},   {"pcx", ioPCX},  {"dcx", ioDCX},   {"gif", ioGIF},   {"tif", ioTIFF},
    {"tiff", ioTIFF}, {"fax", ioTIFF}, {"g3f", ioTIFF}, {"g3n", ioTIFF},  {"png", ioPNG},   {"bmp", ioBMP},
    {"dib", ioBMP},  {"rle", ioBMP},   {"tga", ioTGA},  {"targa", ioTGA}, {"vda", ioTGA},   {"icb", ioTGA},
    {"vst", ioTGA},  {"win", ioTGA},   {"pxm", ioPXM},  {"pbm", ioPXM},   {"pgm", ioPXM},   {"ppm", ioPXM},
    {"ico", ioICO},  {"wbmp", ioWBMP}, {"ps", ioPS},    {"eps", ioPS},    {"pdf", ioPDF},   {"psd", ioPSD},
    {"webp", ioWEBP}, {"avif", ioAVIF}, {"heic", ioHEIC}, {"heif", ioHEIC}, {"hif", ioHEIC},
};

// Content detection order after the fixed signature tests: each entry's own
// test, by format code.
constexpr int kSniffOrderEarly[] = {ioTIFF, ioPNG, ioDICOM, ioICO, ioCUR, ioTGA, ioPXM, ioJPEG, ioJP2, ioJ2K};
// Tried after the AVI test; in both lists the first entry whose Sniff accepts wins, so order
// decides overlapping signatures.
constexpr int kSniffOrderLate[] = {ioDCX, ioWMF, ioEMF, ioPSD, ioVCT, ioLYR, ioALL, ioWEBP, ioAVIF, ioHEIC};

std::string Lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The first bytes read as text up to the first zero byte within `limit`.
std::string LeadingText(std::span<const std::uint8_t> head, std::size_t limit) {
  // Stops at `limit` bytes, the end of head or a zero byte. With limit 5, "JFIF\0" gives "JFIF"
  // but "JFIFX" gives "JFIFX", so a tag only matches when a zero byte follows it within the limit.
  std::string text;
  for (std::size_t i = 0; i < std::min(limit, head.size()) && head[i] != 0; ++i) text.push_back(char(head[i]));
  return text;
}

bool StartsWith(std::span<const std::uint8_t> head, std::string_view prefix) {
  // False when head is shorter than the prefix, so short reads never compare past their end.
  return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin());
}

int SniffByEntry(int fileType, std::span<const std::uint8_t> head, std::int64_t size) {
  const FileFormatInfo* entry = FindFormatByType(fileType);
  // Returns 0 when the type has no table entry or no Sniff function, which callers treat as no
  // match.
  return entry && entry->Sniff && entry->Sniff(head, size) ? fileType : 0;
}

SaveStreamWrapper& SaveWrapper() {
  // A function-local static; an empty wrapper means saves write to the file stream directly.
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
  // Linear search; with duplicate FileType values the first entry wins.
  for (const FileFormatInfo& entry : FormatTable())
    if (entry.FileType == fileType) return &entry;
  return nullptr;
}

std::string ExtensionOf(const std::string& fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t dot = fileName.find_last_of('.');
  // A dot before the last '/' belongs to a folder name: "a.b/c" gives "", "photo.JPG" gives "jpg",
  // "file." gives "".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(fileName.substr(dot + 1));
}

ImageIO::ImageIO() : ownImage_(std::make_unique<ImageBuffer>()), image_(ownImage_.get()) {}

ImageIO::ImageIO(ImageBuffer* image) : image_(image) {}

const FileFormatInfo* ImageIO::FindFileFormat(const std::string& extension) {
  std::string ext = Lower(extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  for (const FileFormatInfo& entry : FormatTable()) {
    std::size_t start = 0;
    // Extensions is ';'-separated; `<=` lets the last segment be read. For "jpg;jpeg": [0,3)
    // "jpg", [4,8) "jpeg", then start 9 ends the loop.
    while (start <= entry.Extensions.size()) {
      std::size_t end = entry.Extensions.find(';', start);
      if (end == std::string::npos) end = entry.Extensions.size();
      if (Lower(entry.Extensions.substr(start, end - start)) == ext) return &entry;
      start = end + 1;
    }
  }
  return nullptr;
}

int ImageIO::SaveFormatFor(const std::string& fileName) {
  const std::string ext = ExtensionOf(fileName);
  for (const SaveExtension& item : kSaveExtensions)
    if (ext == item.extension) return item.fileType;
  const FileFormatInfo* entry = FindFileFormat(ext);
  // 0 means no writer for this name; internal entries other than TIFF and entries without Write
  // also give 0.
  if (!entry) return 0;
  // XIF is a TIFF variant; the other internal entries have no writer here.
  if (entry->FileType == ioTIFF) return ioTIFF;
  return !entry->InternalFormat && entry->Write ? entry->FileType : 0;
}

int ImageIO::FindStreamFormat(Stream& stream) {
  // Reads from the current position and seeks back, so the chosen reader starts where the caller
  // left the stream; size counts only the remaining bytes.
  const std::int64_t start = stream.Position();
  const std::int64_t size = stream.Size() - start;
  std::vector<std::uint8_t> buffer(std::size_t(std::clamp<std::int64_t>(size, 0, kSniffBytes)));
  const std::size_t got = stream.Read(buffer.data(), buffer.size());
  stream.Seek(start);
  const std::span<const std::uint8_t> head(buffer.data(), got);

  // The size thresholds use the remaining stream size, not the bytes actually read into head.
  if (size > 12 && LeadingText(head, 5) == "JFIF") return ioJPEG;
  if (size > 13 && StartsWith(head, "GIF")) return ioGIF;
  if (size > 12 && LeadingText(head, 5) == "PCX2") return ioPCX;
  if (size > 4 && LeadingText(head, 4) == "PCX") return ioPCX;
  if (size > 14 && StartsWith(head, "BM")) return ioBMP;
  // A leading 0x0A with a version byte of 5 or less, only for streams over 128 bytes.
  if (size > 128 && head.size() > 1 && head[0] == 0x0A && head[1] <= 5) return ioPCX;
  if (size > 12 && LeadingText(head, 5) == "TIFF") return ioTIFF;
  for (int type : kSniffOrderEarly)
    if (SniffByEntry(type, head, size)) return type;
  // The size check guards the slice of bytes 8 to 12.
  if (head.size() >= 12 && StartsWith(head, "RIFF") && std::equal(head.begin() + 8, head.begin() + 12, "AVI "))
    return ioAVI;
  for (int type : kSniffOrderLate)
    if (SniffByEntry(type, head, size)) return type;
  // Tried last; its result, possibly 0, is returned as is.
  return SniffByEntry(ioRAW, head, size);
}

Progress ImageIO::MakeProgress() {
  Progress progress(Aborting);
  progress.sender = this;
  // The callback captures this, so the Progress must not outlive this ImageIO.
  progress.callback = [this](int percent) {
    if (OnProgress) OnProgress(this, percent);
  };
  return progress;
}

void ImageIO::Finish() {
  // Runs on failure too, so listeners always see 100 percent and the finish event.
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void ImageIO::Fail(ErrorKind kind, const std::string& what, const std::string& reason) {
  // Setting Aborting makes later steps in the same call skip their work; the message reads "what:
  // reason".
  Aborting = true;
  lastErrorKind_ = kind;
  lastError_ = what + ": " + reason;
}

void ImageIO::TakeError(const Progress& progress, const std::string& what) {
  lastWarnings_.clear();
  // Warnings are kept even on success; an abort with no recorded error counts as a cancel.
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
  // With no picture the call returns without Fail or Finish, leaving the error state empty.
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
  // No picture is needed because a parameters-only read goes into a scratch buffer; an empty name
  // has no extension and fails here.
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
  // Stays true through setup so an early failure is seen as an abort; cleared only right before
  // the reader runs.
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
  // The old alpha channel is dropped before reading so it cannot stay attached to the new pixels.
  if (!paramsOnly) image_->RemoveAlphaChannel(false);
  ImageBuffer scratch;  // a parameters-only read must not touch the picture
  format->Read(*stream, paramsOnly ? scratch : *image_, params_, progress, ReadOptions{paramsOnly});
  // Reported only when the reader has not failed already, so the reader's own message takes
  // precedence.
  if (file && file->Failed() && !Aborting)
    progress.Fail(ErrorKind::Io, std::string("read error: ") + std::strerror(file->ErrorNumber()));

  if (!format->SkipDefaultResolution) {
    // A resolution below 2 counts as missing and gets kDefaultDpi.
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
  // Nothing to do for an empty picture, a non-positive resolution or already equal resolutions.
  if (image.IsEmpty() || dpiX <= 0 || dpiY <= 0 || dpiX == dpiY) return;
  std::int64_t width = image.Width(), height = image.Height();
  int newDpiX = dpiX, newDpiY = dpiY;
  // Scales the shorter side up. A 1000x800 picture at 200x100 dpi: height = trunc(800 / 100 * 200)
  // = 1600, and both resolutions become 200.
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
    // The alpha channel is resized first; if that fails the picture is left unchanged.
    if (!ResizeNearest(image.AlphaChannel(), *alpha, int(width), int(height))) return;
  }
  ImageBuffer resized;
  if (FilteredAdjustDPI) {
    // The conversion to pf24RGB is in place and remains even when the resize then returns false.
    image.SetPixelFormat(pf24RGB);
    if (!ResizeLinear(image, resized, int(width), int(height))) return;
  } else if (!ResizeNearest(image, resized, int(width), int(height))) {
    return;
  }
  // The resized pixels replace the picture; the resized alpha is attached afterwards.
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
  // Set before the checks so each early failure leaves Aborting true.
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
  // StreamHeaders selects the framed writer when the entry has one.
  RunWriter(*format, stream, progress, StreamHeaders);
  if (stream.Failed() && !Aborting) progress.Fail(ErrorKind::Io, "write error");
  params_.FileType = format->FileType;
  TakeError(progress, "(stream)");
  Finish();
}

// A writer that throws has failed like any other; the exception must not
// skip the removal of the temporary file.
void ImageIO::RunWriter(const FileFormatInfo& format, Stream& stream, Progress& progress, bool framed) {
  // Falls back to Write when framing is not wanted or the entry has no WriteFramed.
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
  // An empty name returns silently, without Fail or Finish.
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
  // The wrapper, when set, gets the file stream; being declared after pending, the wrapped stream
  // is destroyed before pending.
  const std::unique_ptr<Stream> wrapped = SaveWrapper() ? SaveWrapper()(file) : nullptr;
  Stream& stream = wrapped ? *wrapped : file;
  Aborting = false;
  RunWriter(*format, stream, progress);
  // A stream failure is only reported when the writer itself did not fail.
  if (!Aborting && stream.Failed()) progress.Fail(ErrorKind::Io, pending.WriteError());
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

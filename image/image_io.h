// The I/O component: the process-wide format table, choice of a reader or a
// writer by extension or content, and the load and save sequences around them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::image {

struct ReadOptions {
  bool paramsOnly = false;
};

// A reader fills the buffer and the record from the stream's position; it
// attaches any transparency it finds as the buffer's alpha channel. Failures
// go to `progress` (Fail), never out as exceptions.
using ReadFunction = void (*)(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
                              const ReadOptions& options);
// A writer stores the buffer at the stream's position, as the record asks.
using WriteFunction = void (*)(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress);
// A content test: a pure function of the first bytes and the stream's size.
using TestFunction = bool (*)(std::span<const std::uint8_t> head, std::int64_t size);

// Dialog page bits.
enum DialogPages : std::uint16_t {
  ppAll = 1, ppCurrent = 2, ppJPEG = 4, ppTIFF = 8, ppGIF = 16, ppBMP = 32, ppPCX = 64, ppPNG = 128,
  ppTGA = 256, ppJ2000 = 512, ppWEBP = 1024, ppAVIF = 2048,
};

struct FileFormatInfo {
  int FileType = 0;
  std::string FullName;
  std::string Extensions;  // without dots, ";"-separated
  bool InternalFormat = true;
  std::uint16_t DialogPage = 0;
  bool CanRead = false;   // the table's read mark
  bool CanWrite = false;  // the table's write mark
  ReadFunction Read = nullptr;    // null until the codec exists
  WriteFunction Write = nullptr;
  // The writer that frames the picture with a stream header (see
  // ImageIO::StreamHeaders); null for formats without one.
  WriteFunction WriteFramed = nullptr;
  TestFunction Sniff = nullptr;   // content test used by FindStreamFormat
  bool SkipDefaultResolution = false;    // DICOM and JPEG 2000 keep what they read
  // The reader draws through the platform's painter (metafiles), so the
  // drawing system must be running before it starts.
  bool ReadNeedsDrawing = false;
};

// Format codes.
enum FileTypes : int {
  ioUnknown = 0, ioTIFF = 1, ioGIF = 2, ioJPEG = 3, ioPCX = 4, ioBMP = 5, ioICO = 6, ioCUR = 7, ioPNG = 8,
  ioWMF = 9, ioEMF = 10, ioTGA = 11, ioPXM = 12, ioJP2 = 13, ioJ2K = 14, ioAVI = 15, ioWBMP = 16, ioPS = 17,
  ioPDF = 18, ioDCX = 19, ioRAW = 20, ioPSD = 24, ioVCT = 25, ioLYR = 26, ioALL = 27, ioDICOM = 28, ioWEBP = 29, ioAVIF = 30, ioHEIC = 31,
};

// The format table. Filled once by the formats layer (InitializeFormats);
// entries are in table order.
std::vector<FileFormatInfo>& FormatTable();
const FileFormatInfo* FindFormatByType(int fileType);

// Lower-cased extension of a file name without the dot ("" when none).
std::string ExtensionOf(const std::string& fileName);

// For tests: wraps the stream a save to a file writes its temporary file
// through, so that a test can make it fail part-way. Unset in the program.
using SaveStreamWrapper = std::function<std::unique_ptr<Stream>(Stream& file)>;
void SetSaveStreamWrapperForTesting(SaveStreamWrapper wrapper);

class ImageIO {
 public:
  ImageIO();
  // Works on `image` (not owned) instead of an own buffer.
  explicit ImageIO(ImageBuffer* image);

  ImageBuffer* Image() { return image_; }
  IOParams& Params() { return params_; }
  const IOParams& Params() const { return params_; }

  bool Aborting = false;
  // Saves to a stream put a header before JPEG and PCX pictures that gives
  // their length, so that several pictures can follow one another in one
  // stream. Their readers take such a header whether this is set or not.
  bool StreamHeaders = false;
  std::function<void(void* sender, int percent)> OnProgress;
  std::function<void(void* sender)> OnFinishWork;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  platform::ColorValue Background = 0;

  bool NativePixelFormat() const { return params_.NativePixelFormat; }
  void SetNativePixelFormat(bool v) { params_.NativePixelFormat = v; }

  void LoadFromFile(const std::string& fileName);
  void LoadFromStream(Stream& stream);
  // Fills the record from the file without decoding pixels.
  void ParamsFromFile(const std::string& fileName);
  void ParamsFromStream(Stream& stream);
  // Writes through a temporary file in the target's folder, put on the disk
  // and renamed over the target only when the writer succeeded; a failed
  // save (write error, abort, exception in the writer) leaves the target
  // untouched and removes the temporary file.
  void SaveToFile(const std::string& fileName);
  void SaveToStream(Stream& stream, int fileType);

  static const FileFormatInfo* FindFileFormat(const std::string& extension);
  // The format of a stream by its content, or 0; the position is restored.
  static int FindStreamFormat(Stream& stream);
  // The writer's FileType for a save name (fixed list, then the table), or 0.
  static int SaveFormatFor(const std::string& fileName);

  // Why the last operation failed ("" after a success): names the file.
  const std::string& LastError() const { return lastError_; }
  ErrorKind LastErrorKind() const { return lastErrorKind_; }
  // What the last load stepped over without failing: "FILE: warning: reason".
  const std::vector<std::string>& LastWarnings() const { return lastWarnings_; }

 private:
  void Load(Stream* stream, const std::string& fileName, const FileFormatInfo* format, bool paramsOnly);
  void Finish();
  void Fail(ErrorKind kind, const std::string& what, const std::string& reason);
  void AdjustDpi();
  Progress MakeProgress();
  void TakeError(const Progress& progress, const std::string& what);
  void RunWriter(const FileFormatInfo& format, Stream& stream, Progress& progress, bool framed = false);

  std::unique_ptr<ImageBuffer> ownImage_;
  ImageBuffer* image_ = nullptr;
  IOParams params_;
  std::string lastError_;
  ErrorKind lastErrorKind_ = ErrorKind::None;
  std::vector<std::string> lastWarnings_;
};


}  // namespace lumastamp::image

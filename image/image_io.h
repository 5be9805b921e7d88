// The I/O component: the process-wide format table, choice of a reader or a
// writer by extension or content, and the load and save sequences around them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/region_patch.h"
#include "image/row_sink.h"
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
  ppTGA = 256, ppJ2000 = 512, ppWEBP = 1024, ppAVIF = 2048, ppHEIC = 4096,
};

// Where a content test stands in detection: tests run by rank, lowest
// first, equal ranks in table order, and the first that passes decides.
// The stream headers of pictures chained in one stream come before the
// formats' own signatures; the loose tests (a JPEG start anywhere in the
// first bytes, camera raw) come last.
enum class DetectionRank : int {
  FramedJpeg = 10,
  Gif = 20,
  FramedPcx = 30,
  Bmp = 50,
  Pcx = 60,
  FramedTiff = 70,
  Tiff = 80,
  Png = 90,
  Dicom = 100,
  Icon = 110,  // icons, then cursors
  Pixmap = 120,
  Jpeg = 130,
  Jpeg2000 = 140,  // the file, then the code stream
  Video = 150,
  Multipage = 160,
  Metafile = 161,
  Layers = 162,
  Other = 170,  // formats registered without a place of their own
  CameraRaw = 180,
};

struct ContentTest {
  DetectionRank rank = DetectionRank::Other;
  TestFunction test = nullptr;
};

// Reads the picture at the stream's position into `rows` as it decodes
// them, so that a consumer may take them while the rest is read.
using ReadRowsFunction = void (*)(Stream& stream, RowSink& rows, IOParams& params, Progress& progress);
// Writes a width x height pf24RGB picture whose rows come from `rows` as
// the writer needs them, as the record's save fields ask.
using WriteRowsFunction = void (*)(Stream& stream, int width, int height, const RowSupplier& rows, IOParams& params,
                                   Progress& progress);

// Whether a file or a save takes the row road, from its record: the
// header read's for a reader, the save fields for a writer.
using RowsTestFunction = bool (*)(const IOParams& record);

// Draws on the file at `source` by coding again only what the drawing
// reaches, and writes the result to `destination` (see region_patch.h).
// `params` is the source's record from a header-only read, with whatever
// the caller changed since.
using PatchFunction = PatchResult (*)(Stream& source, Stream& destination, IOParams& params,
                                      const PatchCallbacks& callbacks, Progress& progress);

// One line for each segment of the file the record keeps as it was read
// ("APP1 Exif, 1234 bytes"), for `info`.
using DescribeFunction = std::vector<std::string> (*)(const IOParams& params);

// One format as the library knows it: a row of the format table, declared
// once in the format's own folder.
struct FileFormatInfo {
  int FileType = 0;
  std::string FullName;
  std::string Extensions;  // read by these, without dots, ";"-separated
  // Saved under these names (lower case, ";"-separated); the table's own
  // extensions may hold names that only read.
  std::string SaveExtensions;
  bool InternalFormat = true;
  std::uint16_t DialogPage = 0;
  // The record's name for this format's save fields ("Jpeg", "Tiff", ...).
  std::string ParamGroup;
  bool CanRead = false;   // the table's read mark
  bool CanWrite = false;  // the table's write mark
  ReadFunction Read = nullptr;    // null until the codec exists
  WriteFunction Write = nullptr;
  // The writer that frames the picture with a stream header (see
  // ImageIO::StreamHeaders); null for formats without one.
  WriteFunction WriteFramed = nullptr;
  // Adds the picture as page ImageIndex() of the file the stream holds;
  // null for formats of one picture a file.
  WriteFunction AppendPage = nullptr;
  std::vector<ContentTest> Tests;  // used by FindStreamFormat
  // A picture streamed through, read and written a row at a time; null
  // where the format must be held whole.
  ReadRowsFunction ReadRows = nullptr;
  WriteRowsFunction WriteRows = nullptr;
  // Where rows are read or written only for some files: whether ReadRows
  // hands out this file's rows as the whole load would hold them, and
  // whether WriteRows writes these save fields as the whole-picture writer
  // would. Null: always.
  RowsTestFunction ReadsRowsOf = nullptr;
  RowsTestFunction WritesRowsOf = nullptr;
  // Null for formats that are decoded and coded whole to be drawn on.
  PatchFunction Patch = nullptr;
  // Null for formats whose record keeps no segments of the file.
  DescribeFunction DescribeSegments = nullptr;
  bool SkipDefaultResolution = false;    // DICOM and JPEG 2000 keep what they read
  // The reader draws through the platform's painter (metafiles), so the
  // drawing system must be running before it starts.
  bool ReadNeedsDrawing = false;
};

// The first bytes read as text up to the first zero byte within `limit`
// equal `text`: how chained pictures' stream headers are told.
bool HeadTextIs(std::span<const std::uint8_t> head, std::size_t limit, std::string_view text);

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
  // The writer's FileType for a save name (the rows' save names, then the
  // table's extensions of formats registered from outside), or 0.
  static int SaveFormatFor(const std::string& fileName);
  // Whether the writer of `fileType` stores 16-bit samples, so that a load
  // bound for it should keep them (IOParams::Keep16Bits).
  static bool Holds16Bits(int fileType) {
    return fileType == ioPNG || fileType == ioTIFF || fileType == ioJP2 || fileType == ioJ2K || fileType == ioAVIF ||
           fileType == ioHEIC;
  }

  // Why the last operation failed ("" after a success): names the file.
  const std::string& LastError() const { return lastError_; }
  ErrorKind LastErrorKind() const { return lastErrorKind_; }
  // The last operation finished without an error and was not cancelled.
  bool Ok() const { return !Aborting && lastError_.empty(); }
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

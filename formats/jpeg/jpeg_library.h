// The libjpeg side of the adapter: error, source and destination managers
// over our streams and progress record, and RAII owners of the library's
// compressor and decompressor.
//
// libjpeg reports errors by calling error_exit, which must not return; ours
// longjmps back to the setjmp in RunGuarded. Every library call that may
// raise an error goes through RunGuarded with a plain function whose frame
// holds nothing with a destructor, and no C++ exception leaves a callback.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "formats/jpeg/jpeg_layout.h"
#include "image/metadata.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg::detail {

struct ErrorManager {
  jpeg_error_mgr pub;  // first: the library hands this address back
  std::jmp_buf jump;
  // Set on an error while attached (it is detached for the final cleanup
  // calls, whose errors do not count).
  image::Progress* progress = nullptr;
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
  // Warnings that say the data itself is damaged (the library goes on,
  // filling what it cannot decode): how many, the first one's text, and
  // how many rows had come out when it came.
  int damageWarnings = 0;
  char firstDamage[JMSG_LENGTH_MAX] = {};
  long damageRow = -1;
};

struct SourceManager {
  jpeg_source_mgr pub;
  image::Stream* stream = nullptr;
  image::Progress* progress = nullptr;
  bool startOfFile = true;
  bool hitEnd = false;  // the stream ran dry and an EOI was supplied
  JOCTET buffer[kIoBufferSize];
};

struct DestinationManager {
  jpeg_destination_mgr pub;
  image::Stream* stream = nullptr;
  image::Progress* progress = nullptr;
  bool writeFailed = false;
  JOCTET buffer[kIoBufferSize];
};

// The kept segments as the writer stores them: sorted, the EXIF block as the
// first APP1, no APP14 (the library writes its own).
std::vector<image::MarkerList::Entry> SegmentsToWrite(const image::MarkerList& kept);

// Runs `step(context)`; false when the library raised an error inside it.
bool RunGuarded(ErrorManager& errors, void (*step)(void* context), void* context);

// The message for a library error code, placeholders shown as "?".
std::string LibraryMessage(const jpeg_error_mgr& errors, int code);
// The damage the library stepped over, as one warning for the user; empty
// when there was none. `rows`: the picture's height, when rows are decoded.
std::string DamageWarning(const ErrorManager& errors, long rows);

// What kind of failure a library error code stands for.
image::ErrorKind ErrorKindFor(int code, bool hitEnd);

class Decompressor {
 public:
  explicit Decompressor(image::Progress& progress);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  bool Create();
  // Points the source at `stream` from its current position.
  void Attach(image::Stream& stream);
  // Puts back the bytes read ahead, so the stream stands after the data the
  // library consumed.
  void ReturnUnreadBytes();
  bool Run(void (*step)(void* context), void* context) { return RunGuarded(errors_, step, context); }
  // Records the library's last error in the progress record.
  void FailFromLibrary(image::Progress& progress) const;
  void DetachProgress() { errors_.progress = nullptr; }

  jpeg_decompress_struct info{};
  const ErrorManager& Errors() const { return errors_; }
  const SourceManager& Source() const { return *source_; }

 private:
  ErrorManager errors_;
  std::unique_ptr<SourceManager> source_;
  bool created_ = false;
};

class Compressor {
 public:
  Compressor(image::Stream& stream, image::Progress& progress);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool Create();
  bool Run(void (*step)(void* context), void* context) { return RunGuarded(errors_, step, context); }
  void FailFromLibrary(image::Progress& progress) const;
  bool WriteFailed() const { return destination_->writeFailed; }
  const ErrorManager& Errors() const { return errors_; }

  jpeg_compress_struct info{};

 private:
  ErrorManager errors_;
  std::unique_ptr<DestinationManager> destination_;
  bool created_ = false;
};

}  // namespace lumastamp::formats::jpeg::detail

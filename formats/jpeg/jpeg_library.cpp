/*
 * Connects the JPEG library's C callbacks to the program's streams and progress. Errors jump back
 * through RunGuarded, and warnings are counted, with the first damage warning kept along with its
 * row. Input is read in kIoBufferSize chunks, with a made-up EOI at the end. Output is buffered,
 * and a write failure is recorded and sets the job aborting. Decompressor and Compressor own the
 * library objects: each needs Create to succeed before use, and the decompressor needs Attach
 * before reading. ErrorKindFor and LibraryMessage turn the code saved on error into a failure kind
 * and text.
 */
#include "formats/jpeg/jpeg_library.h"

#include <algorithm>
#include <cstring>

namespace lumastamp::formats::jpeg::detail {

namespace {

// Each cast relies on the pointer being the pub member this file installed in InstallErrorManager,
// Attach or Compressor::Create.
ErrorManager* ErrorsOf(j_common_ptr info) { return reinterpret_cast<ErrorManager*>(info->err); }
SourceManager* SourceOf(j_decompress_ptr info) { return reinterpret_cast<SourceManager*>(info->src); }
DestinationManager* DestinationOf(j_compress_ptr info) { return reinterpret_cast<DestinationManager*>(info->dest); }

// ---- error manager callbacks

[[noreturn]] void ErrorExit(j_common_ptr info) {
  ErrorManager* errors = ErrorsOf(info);
  // Saved before the jump, since FailFromLibrary reads it afterwards; the longjmp makes RunGuarded
  // return false, as the library's error_exit must not return.
  errors->code = info->err->msg_code;
  if (errors->progress) errors->progress->SetAborting(true);
  std::longjmp(errors->jump, 1);
}

// The warnings that mean pixels were lost or made up; the others (an
// unknown JFIF revision, a colour transform code, a bad ICC chunk) leave
// the picture whole.
bool IsDamage(int code) {
  switch (code) {
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL: return true;
    default: return false;
  }
}

// Warnings are counted for the record, damage kept for the user; trace
// output is of no use here.
void EmitMessage(j_common_ptr info, int level) {
  // Negative levels are warnings; zero and above are trace messages.
  if (level >= 0) return;
  ++info->err->num_warnings;
  if (!IsDamage(info->err->msg_code)) return;
  ErrorManager* errors = ErrorsOf(info);
  // Only the first damage warning is formatted and given a row; later ones just count, and
  // DamageWarning reports them as "and N more".
  if (errors->damageWarnings++ > 0) return;
  info->err->format_message(info, errors->firstDamage);
  // output_scanline counts rows already handed out, so this is the number decoded before the
  // damage.
  if (info->is_decompressor)
    errors->damageRow = long(reinterpret_cast<j_decompress_ptr>(info)->output_scanline);
}

void OutputMessage(j_common_ptr) {}

// Clears the per-image counts; code, progress and the jump buffer are kept.
void ResetErrorManager(j_common_ptr info) {
  info->err->num_warnings = 0;
  info->err->msg_code = 0;
  ErrorManager* errors = ErrorsOf(info);
  errors->damageWarnings = 0;
  errors->firstDamage[0] = '\0';
  errors->damageRow = -1;
}

void InstallErrorManager(ErrorManager& errors, image::Progress& progress) {
  jpeg_std_error(&errors.pub);
  errors.pub.error_exit = ErrorExit;
  errors.pub.emit_message = EmitMessage;
  errors.pub.output_message = OutputMessage;
  errors.pub.reset_error_mgr = ResetErrorManager;
  errors.progress = &progress;
}

// ---- source manager callbacks (no exception may leave them)

void InitSource(j_decompress_ptr info) { SourceOf(info)->startOfFile = true; }

// An exception must not cross the library's C frames; it is read as end of data, which
// FillInputBuffer answers with an EOI.
std::size_t ReadSome(image::Stream& stream, JOCTET* buffer, std::size_t n) {
  try {
    return stream.Read(buffer, n);
  } catch (...) {
    return 0;
  }
}

boolean FillInputBuffer(j_decompress_ptr info) {
  SourceManager* source = SourceOf(info);
  std::size_t got = ReadSome(*source->stream, source->buffer, kIoBufferSize);
  if (got == 0) {
    // A supplied EOI lets the library end cleanly with what it has; the rows
    // it cannot decode come out gray and the warning is counted.
    if (source->startOfFile && source->progress) source->progress->SetAborting(true);
    WARNMS(info, JWRN_JPEG_EOF);
    source->buffer[0] = kMarkerPrefix;
    source->buffer[1] = JPEG_EOI;
    // Marks that the buffer holds no stream bytes, for ReturnUnreadBytes and for a Truncated error
    // kind.
    source->hitEnd = true;
    got = 2;
  }
  source->pub.next_input_byte = source->buffer;
  source->pub.bytes_in_buffer = got;
  source->startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  SourceManager* source = SourceOf(info);
  const std::size_t wanted = std::size_t(count);
  if (wanted <= source->pub.bytes_in_buffer) {
    source->pub.next_input_byte += wanted;
    source->pub.bytes_in_buffer -= wanted;
    return;
  }
  // E.g. 10 bytes buffered and a skip of 50: the buffer is dropped and the stream seeks 40 on,
  // clamped to its end, or left where it is if already at or past it.
  const std::int64_t beyond = std::int64_t(wanted - source->pub.bytes_in_buffer);
  source->pub.bytes_in_buffer = 0;
  try {
    image::Stream& stream = *source->stream;
    // Past the end the next fill finds nothing and supplies the EOI.
    stream.Seek(std::min(stream.Position() + beyond, std::max(stream.Size(), stream.Position())));
  } catch (...) {
  }
}

void TermSource(j_decompress_ptr) {}

// ---- destination manager callbacks

void InitDestination(j_compress_ptr info) {
  DestinationManager* destination = DestinationOf(info);
  destination->pub.next_output_byte = destination->buffer;
  destination->pub.free_in_buffer = kIoBufferSize;
}

void WriteOut(DestinationManager& destination, std::size_t n) {
  // Once a write has failed the rest is dropped; an exception counts as a short write.
  if (destination.writeFailed || n == 0) return;
  std::size_t written = 0;
  try {
    written = destination.stream->Write(destination.buffer, n);
  } catch (...) {
    written = 0;
  }
  if (written != n) {
    destination.writeFailed = true;
    if (destination.progress) destination.progress->SetAborting(true);
  }
}

boolean EmptyOutputBuffer(j_compress_ptr info) {
  DestinationManager* destination = DestinationOf(info);
  WriteOut(*destination, kIoBufferSize);  // the whole buffer, whatever free_in_buffer says
  destination->pub.next_output_byte = destination->buffer;
  destination->pub.free_in_buffer = kIoBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr info) {
  DestinationManager* destination = DestinationOf(info);
  WriteOut(*destination, kIoBufferSize - destination->pub.free_in_buffer);
}

// The printf flag, width, precision and length characters that may come between % and the
// conversion letter.
bool IsPlaceholderFlag(char c) { return std::strchr("-+ #0123456789.lhzjt", c) != nullptr; }

}  // namespace

bool RunGuarded(ErrorManager& errors, void (*step)(void* context), void* context) {
  // setjmp gives 0 on the way in and nonzero when ErrorExit jumps back; step is a plain function
  // pointer with a context, so callers pass lambdas without captures.
  if (setjmp(errors.jump) != 0) return false;
  step(context);
  return true;
}

std::string LibraryMessage(const jpeg_error_mgr& errors, int code) {
  if (code == JMSG_COPYRIGHT || code == JMSG_VERSION) return "";
  // Codes outside the message table, or empty entries, fall back to "Corrupted".
  if (code <= 0 || code > errors.last_jpeg_message || errors.jpeg_message_table == nullptr) return "Corrupted";
  const char* text = errors.jpeg_message_table[code];
  if (text == nullptr) return "Corrupted";
  // Parameters are not filled in: each placeholder reads "?".
  std::string message;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      message.push_back(*p);
      continue;
    }
    if (p[1] == '%') {
      message.push_back('%');
      ++p;
      continue;
    }
    while (p[1] != '\0' && IsPlaceholderFlag(p[1])) ++p;
    if (p[1] != '\0') ++p;  // the conversion letter
    message.push_back('?');
  }
  return message;
}

image::ErrorKind ErrorKindFor(int code, bool hitEnd) {
  switch (code) {
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
    case JERR_TFILE_CREATE:
    case JERR_TFILE_READ:
    case JERR_TFILE_SEEK:
    case JERR_TFILE_WRITE: return image::ErrorKind::TooLarge;
    case JERR_SOF_UNSUPPORTED:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_ARITH_NOTIMPL:
    case JERR_CCIR601_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_PRECISION: return image::ErrorKind::Unsupported;
    // Other codes give Truncated when the source supplied its made-up EOI, else Corrupt; the
    // compressor passes false, so its failures are never Truncated.
    default: return hitEnd ? image::ErrorKind::Truncated : image::ErrorKind::Corrupt;
  }
}

// ---------------------------------------------------------------- Decompressor

Decompressor::Decompressor(image::Progress& progress) : source_(std::make_unique<SourceManager>()) {
  InstallErrorManager(errors_, progress);
  source_->progress = &progress;
  info.err = &errors_.pub;
}

Decompressor::~Decompressor() {
  if (created_) jpeg_destroy_decompress(&info);
}

bool Decompressor::Create() {
  created_ = Run(
      [](void* context) {
        auto* self = static_cast<Decompressor*>(context);
        jpeg_create_decompress(&self->info);
        // Set after creation, since the memory manager exists only once jpeg_create_decompress has
        // run.
        self->info.mem->max_memory_to_use = kLibraryMemoryLimit;
      },
      this);
  return created_;
}

void Decompressor::Attach(image::Stream& stream) {
  SourceManager& source = *source_;
  // Resets per-stream state, so a decompressor attached again starts clean; the null next byte and
  // zero count make the first read call FillInputBuffer.
  source.stream = &stream;
  source.startOfFile = true;
  source.hitEnd = false;
  source.pub.init_source = InitSource;
  source.pub.fill_input_buffer = FillInputBuffer;
  source.pub.skip_input_data = SkipInputData;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = TermSource;
  source.pub.next_input_byte = nullptr;
  source.pub.bytes_in_buffer = 0;
  info.src = &source.pub;
}

void Decompressor::ReturnUnreadBytes() {
  SourceManager& source = *source_;
  // After hitEnd the buffer holds the made-up EOI, not stream bytes, so nothing is given back.
  if (source.stream == nullptr || source.hitEnd || source.pub.bytes_in_buffer == 0) return;
  try {
    // E.g. a 65536-byte fill of which the library used 1000 leaves 64536 bytes; the stream goes
    // back by them to sit just after what the library consumed.
    source.stream->Seek(source.stream->Position() - std::int64_t(source.pub.bytes_in_buffer));
  } catch (...) {
  }
  // Cleared so the library does not also read those bytes from the buffer.
  source.pub.bytes_in_buffer = 0;
}

void Decompressor::FailFromLibrary(image::Progress& progress) const {
  progress.Fail(ErrorKindFor(errors_.code, source_->hitEnd), LibraryMessage(errors_.pub, errors_.code));
}

// ---------------------------------------------------------------- Compressor

Compressor::Compressor(image::Stream& stream, image::Progress& progress)
    : destination_(std::make_unique<DestinationManager>()) {
  InstallErrorManager(errors_, progress);
  destination_->stream = &stream;
  destination_->progress = &progress;
  destination_->pub.init_destination = InitDestination;
  destination_->pub.empty_output_buffer = EmptyOutputBuffer;
  destination_->pub.term_destination = TermDestination;
  info.err = &errors_.pub;
}

Compressor::~Compressor() {
  if (created_) jpeg_destroy_compress(&info);
}

bool Compressor::Create() {
  created_ = Run(
      [](void* context) {
        auto* self = static_cast<Compressor*>(context);
        jpeg_create_compress(&self->info);
      },
      this);
  // jpeg_create_compress clears the struct apart from err, so dest is set only after it.
  if (created_) info.dest = &destination_->pub;
  return created_;
}

void Compressor::FailFromLibrary(image::Progress& progress) const {
  progress.Fail(ErrorKindFor(errors_.code, false), LibraryMessage(errors_.pub, errors_.code));
}

std::string DamageWarning(const ErrorManager& errors, long rows) {
  if (errors.damageWarnings == 0) return {};
  // E.g. three damage warnings, damageRow 120 and rows 100 add "(and 2 more); 100 of 100 rows
  // decoded before it", as min clamps the row.
  std::string text = std::string("damaged JPEG data: ") + errors.firstDamage;
  if (errors.damageWarnings > 1) text += " (and " + std::to_string(errors.damageWarnings - 1) + " more)";
  if (rows > 0 && errors.damageRow >= 0)
    text += "; " + std::to_string(std::min(errors.damageRow, rows)) + " of " + std::to_string(rows) +
            " rows decoded before it";
  return text;
}

}  // namespace lumastamp::formats::jpeg::detail

// JPEG 2000 signatures and the glue between OpenJPEG and our streams,
// shared by the reader and the writer. Private to formats/jpeg2000.
#pragma once

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "image/stream.h"

namespace lumastamp::formats::jpeg2000::detail {

// The JP2 signature box: length 12, type "jP  ", content 0D 0A 87 0A.
inline constexpr std::uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 'j',  'P',
                                                   ' ',  ' ',  0x0D, 0x0A, 0x87, 0x0A};
// Start of code stream followed by the image and tile size marker.
inline constexpr std::uint8_t kJ2kSignature[4] = {0xFF, 0x4F, 0xFF, 0x51};

inline constexpr OPJ_SIZE_T kStreamChunk = 1 << 20;
inline constexpr int kMaxThreads = 4;
inline constexpr int kMaxResolutions = 6;  // five wavelet levels, as the encoder's default

// Below this rate every picture comes out as the smallest layer the encoder makes.
inline constexpr double kMinRate = 0.001;

struct CodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

// The library's first error message.
struct Messages {
  std::string error;
};

inline void OnError(const char* message, void* data) {
  try {
    Messages& messages = *static_cast<Messages*>(data);
    if (messages.error.empty() && message != nullptr) {
      messages.error = message;
      while (!messages.error.empty() && (messages.error.back() == '\n' || messages.error.back() == ' '))
        messages.error.pop_back();
    }
  } catch (...) {
    // Out of memory while keeping a message: the failure itself still shows.
  }
}

inline void OnQuiet(const char*, void*) {}

inline void SetHandlers(opj_codec_t* codec, Messages& messages) {
  opj_set_error_handler(codec, OnError, &messages);
  opj_set_warning_handler(codec, OnQuiet, nullptr);
  opj_set_info_handler(codec, OnQuiet, nullptr);
}

inline void UseThreads(opj_codec_t* codec) {
  if (!opj_has_thread_support()) return;
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  opj_codec_set_threads(codec, std::min(cores, kMaxThreads));
}

// --- our Stream under the library's stream

inline OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T bytes, void* data) {
  try {
    const std::size_t got = static_cast<image::Stream*>(data)->Read(buffer, bytes);
    return got == 0 ? OPJ_SIZE_T(-1) : got;
  } catch (...) {
    return OPJ_SIZE_T(-1);
  }
}

inline OPJ_SIZE_T StreamWrite(void* buffer, OPJ_SIZE_T bytes, void* data) {
  try {
    const std::size_t put = static_cast<image::Stream*>(data)->Write(buffer, bytes);
    return put == bytes ? put : OPJ_SIZE_T(-1);
  } catch (...) {
    return OPJ_SIZE_T(-1);
  }
}

inline OPJ_OFF_T StreamSkip(OPJ_OFF_T bytes, void* data) {
  image::Stream& stream = *static_cast<image::Stream*>(data);
  return stream.Seek(stream.Position() + bytes) ? bytes : OPJ_OFF_T(-1);
}

inline OPJ_BOOL StreamSeek(OPJ_OFF_T position, void* data) {
  return static_cast<image::Stream*>(data)->Seek(position) ? OPJ_TRUE : OPJ_FALSE;
}

inline StreamPtr MakeStream(image::Stream& stream, bool reading) {
  StreamPtr result(opj_stream_create(kStreamChunk, reading ? OPJ_TRUE : OPJ_FALSE));
  if (!result) return result;
  opj_stream_set_user_data(result.get(), &stream, nullptr);
  if (reading) {
    opj_stream_set_read_function(result.get(), StreamRead);
    opj_stream_set_user_data_length(result.get(), OPJ_UINT64(stream.Remaining()));
  } else {
    opj_stream_set_write_function(result.get(), StreamWrite);
  }
  opj_stream_set_skip_function(result.get(), StreamSkip);
  opj_stream_set_seek_function(result.get(), StreamSeek);
  return result;
}

}  // namespace lumastamp::formats::jpeg2000::detail

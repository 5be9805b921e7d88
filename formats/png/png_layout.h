// PNG constants and the glue between libpng and our streams, shared by the
// reader and the writer. Private to formats/png.
#pragma once

#include <png.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/stream.h"

namespace lumastamp::formats::png::detail {

inline constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Content detection compares only this many signature bytes.
inline constexpr std::size_t kSignatureTestBytes = 4;

// Signature, then the IHDR chunk's length, type, width and height.
inline constexpr std::size_t kIhdrPrefixBytes = 24;
inline constexpr std::size_t kOffIhdrType = 12;
inline constexpr std::size_t kOffIhdrWidth = 16;
inline constexpr std::size_t kOffIhdrHeight = 20;

// Ancillary chunks a hostile file may repeat or inflate without end.
inline constexpr png_uint_32 kChunkCacheMax = 1000;
inline constexpr png_alloc_size_t kChunkMallocMax = 8 * 1024 * 1024;
// The metadata limit never goes below this, so palettes and small chunks stay readable.
inline constexpr png_alloc_size_t kChunkFloor = 64 * 1024;

inline constexpr double kCentimetresPerInch = 2.54;

// PngFilter values.
inline constexpr int kFilterNone = 0;
inline constexpr int kFilterSub = 1;
inline constexpr int kFilterPaeth = 2;

// What a libpng call leaves behind for the C++ side. libpng leaves our
// callbacks through longjmp, so nothing here may have a destructor.
struct CallContext {
  image::Stream* stream = nullptr;
  bool shortRead = false;
  bool shortWrite = false;
  char message[256] = {};
  // Where a reader collects libpng's warnings (none for the writer).
  std::vector<std::string>* warnings = nullptr;
};

inline CallContext& ContextOf(png_structp png) {
  return *static_cast<CallContext*>(png_get_error_ptr(png));
}

[[noreturn]] inline void OnError(png_structp png, png_const_charp message) {
  CallContext& context = ContextOf(png);
  std::strncpy(context.message, message ? message : "unknown error", sizeof context.message - 1);
  context.message[sizeof context.message - 1] = '\0';
  png_longjmp(png, 1);
}

// Warnings (a damaged ancillary chunk, say) do not stop the picture; the
// reader passes them on. A warning returns to libpng, so the strings are
// safe here, but nothing may be thrown through its frames.
inline void OnWarning(png_structp png, png_const_charp message) {
  CallContext& context = ContextOf(png);
  if (context.warnings == nullptr) return;
  try {
    const std::string text = message ? message : "unknown warning";
    if (std::find(context.warnings->begin(), context.warnings->end(), text) == context.warnings->end())
      context.warnings->push_back(text);
  } catch (...) {
  }
}

// The keyword of the international text chunk that holds an XMP packet.
inline constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";

}  // namespace lumastamp::formats::png::detail

// Which reader a named file gets: its content decides, and the name's
// extension only breaks a tie (content that the extension's own format
// would also take). A name that says otherwise than the content is a
// warning, not a failure: a PNG called .jpg is read as PNG, and an
// extension no format lists (.jfif) does not matter when the bytes tell.
#pragma once

#include <string>
#include <vector>

#include "image/image_io.h"

namespace lumastamp::app {

struct InputFormat {
  const image::FileFormatInfo* format = nullptr;  // null: neither content nor name is known
  bool byContent = false;  // the content chose another format than the name would
  std::string warning;     // "FILE: warning: ..." when the name and the content disagree
};

InputFormat DetectInputFormat(const std::string& path);

// A full or parameters-only load of `path` through the reader `detected`
// (DetectInputFormat) chose. The I/O frame's record and messages are as for
// a load by name.
void LoadInput(image::ImageIO& io, const std::string& path, const InputFormat& detected, bool paramsOnly);

// A load from a stream names no file; its messages start "(stream)". The
// same message naming `path` instead.
std::string NameStream(const std::string& message, const std::string& path);

// The warnings of the last load, each naming `path`.
std::vector<std::string> InputWarnings(const image::ImageIO& io, const std::string& path);

}  // namespace lumastamp::app

/*
 * Names each error kind for messages and records failures on a Progress.
 */
#include "image/progress.h"

namespace lumastamp::image {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None: return "none";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Truncated: return "truncated";
    case ErrorKind::Corrupt: return "corrupt";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::Io: return "i/o error";
  }
  return "?";
}

void Progress::Fail(ErrorKind kind, std::string message) {
  *aborting_ = true;
  if (error_ == ErrorKind::None) {
    error_ = kind;
    message_ = std::move(message);
  }
}

}  // namespace lumastamp::image

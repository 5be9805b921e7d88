/*
 * Prefixes the target path to image::PendingFile's messages so the command line can print them
 * unchanged.
 */
#include "app/pending_output.h"

#include <cstring>

namespace lumastamp::app {

std::string PendingOutput::Error() const {
  return target_ + ": cannot create file: " + std::strerror(file_.CreateError());
}

std::string PendingOutput::Keep() {
  const std::string why = file_.Keep();
  return why.empty() ? why : target_ + ": " + why;
}

}  // namespace lumastamp::app

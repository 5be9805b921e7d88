// An output file written beside its name and renamed over it once whole, so
// an existing file is either replaced whole or kept as it was: the stamp
// routes that stream their own output use it as ImageIO::SaveToFile does.
#pragma once

#include <memory>
#include <string>

#include "image/stream.h"

namespace lumastamp::app {

class PendingOutput {
 public:
  explicit PendingOutput(std::string target);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Null when the file could not be created; Error() says why.
  image::FileStream* Stream() const { return stream_.get(); }
  const std::string& Error() const { return error_; }

  // Closes the file and puts it in the target's place; why not, or "".
  std::string Keep();

 private:
  std::string target_, temp_, error_;
  std::unique_ptr<image::FileStream> stream_;
};

}  // namespace lumastamp::app

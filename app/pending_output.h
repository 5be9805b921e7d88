// The output of a stamp route that streams its own file: an image::PendingFile
// whose messages name the file, as the command line prints them.
#pragma once

#include <string>

#include "image/pending_file.h"

namespace lumastamp::app {

class PendingOutput {
 public:
  explicit PendingOutput(const std::string& target) : target_(target), file_(target) {}

  // Null when the file could not be created; Error() says why.
  image::FileStream* Stream() const { return file_.Stream(); }
  std::string Error() const;

  // Closes the file and puts it in the target's place; why not, or "".
  std::string Keep();

 private:
  std::string target_;
  image::PendingFile file_;
};

}  // namespace lumastamp::app

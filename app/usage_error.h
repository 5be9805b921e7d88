// The command line's one error for arguments it cannot take: thrown while
// reading them, it becomes "lumastamp: reason" and exit status 2.
#pragma once

#include <stdexcept>

namespace lumastamp::app {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace lumastamp::app

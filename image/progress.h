// The progress record handed to every reader and writer: percentage reports,
// the abort flag, and the reason when an operation fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lumastamp::image {

enum class ErrorKind : unsigned char { None, Cancelled, Truncated, Corrupt, Unsupported, TooLarge, Io };

std::string_view ErrorKindName(ErrorKind kind);

class Progress {
 public:
  explicit Progress(bool& aborting) : aborting_(&aborting) {}

  // The dispatcher: called with a percentage 0..100.
  std::function<void(int percent)> callback;
  void* sender = nullptr;
  // Scratch values of the codec.
  int lastPercent = -1;
  double perRow = 0.0;

  bool Aborting() const { return *aborting_; }
  void SetAborting(bool value) { *aborting_ = value; }
  void Report(int percent) {
    if (callback) callback(percent);
  }
  // Reports Trunc(rowsDone x perRow) when it differs from the last report.
  void ReportRow(long long rowsDone) {
    const int percent = int(double(rowsDone) * perRow);
    if (percent != lastPercent) {
      lastPercent = percent;
      Report(percent);
    }
  }

  // Records a failure: sets the abort flag and keeps the first reason.
  void Fail(ErrorKind kind, std::string message);
  ErrorKind Error() const { return error_; }
  const std::string& Message() const { return message_; }
  // Damage the reader stepped over (a short strip, a bad ancillary chunk):
  // the picture is still made, but the user should hear of it. Each text
  // says what was wrong and, where it matters, how many rows decoded.
  void Warn(std::string message) { warnings_.push_back(std::move(message)); }
  const std::vector<std::string>& Warnings() const { return warnings_; }
  void ClearError() {
    error_ = ErrorKind::None;
    message_.clear();
  }

 private:
  bool* aborting_;
  ErrorKind error_ = ErrorKind::None;
  std::string message_;
  std::vector<std::string> warnings_;
};

}  // namespace lumastamp::image

// Rows of one picture handed from the thread that decodes them to the thread
// that encodes them, so the two run at once. The decoder fills rows top-down
// and says how many are final; the encoder waits for a row before it reads
// it. The encoder may hold the decoder back, so that only a band of rows is
// decoded and not yet written. Either side may stop early, and the other
// then stops waiting.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

namespace lumastamp::image {

class RowGate {
 public:
  // Decoder: rows 0 .. rows - 1 are final (0 right after the picture is
  // allocated: its size and format stand from then on). Waits while the
  // encoder allows no further rows. False once the encoder gave up:
  // decoding further is wasted.
  bool Publish(int rows) {
    std::unique_lock lock(mutex_);
    opened_ = true;
    // The release orders the decoded pixels before the count.
    rows_.store(rows, std::memory_order_release);
    changed_.notify_all();
    allowed_.wait(lock, [&] { return rows < allowedRows_ || abandoned_; });
    return !abandoned_;
  }

  // Decoder: no row will come any more, whether all came or not.
  void End() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  // Encoder: stop the decoder at its next row.
  void Abandon() {
    {
      const std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    allowed_.notify_all();
  }

  // Encoder: the decoder may go on until rows 0 .. rows - 1 are final (no
  // limit until the first call). A smaller number than before changes
  // nothing.
  void Allow(int rows) {
    {
      const std::lock_guard lock(mutex_);
      if (rows <= allowedRows_ && limited_) return;
      limited_ = true;
      allowedRows_ = rows;
    }
    allowed_.notify_all();
  }

  // Encoder: true once the picture is allocated; false when the decoder
  // ended before that.
  bool WaitOpen() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return opened_ || ended_; });
    return opened_;
  }

  // Encoder: true once rows 0 .. rows - 1 are final; false when the decoder
  // ended short of them.
  bool WaitRows(int rows) {
    if (rows_.load(std::memory_order_acquire) >= rows) return true;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rows_.load(std::memory_order_acquire) >= rows || ended_; });
    return rows_.load(std::memory_order_acquire) >= rows;
  }

  int Rows() const { return rows_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;  // the decoder published or ended
  std::condition_variable allowed_;  // the encoder allowed more rows or gave up
  std::atomic<int> rows_{0};
  bool abandoned_ = false;
  int allowedRows_ = INT_MAX;
  bool limited_ = false;
  bool opened_ = false;
  bool ended_ = false;
};

}  // namespace lumastamp::image

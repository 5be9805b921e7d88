// What keeps a long batch of `lumastamp stamp` within bounds: the memory
// its running files may take together, a stop asked for by a signal, a run
// of failures with one cause (a full disk), and the temporary files a
// killed earlier run left in the output folders.
#pragma once

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/stamp_job.h"

namespace lumastamp::app {

// "512M", "2G", "100000" (bytes; K, M, G, T are powers of 1024); none for
// text that is not such a size or is 0.
std::optional<std::uint64_t> ParseByteSize(const std::string& text);
// "512 MiB", "1.5 GiB": for messages.
std::string ByteSizeText(std::uint64_t bytes);

// Half of the memory this process can have: the lower of the system's
// available memory and what the cgroup's memory.max (cgroup v2) or
// memory.limit_in_bytes (v1) leaves, each level of the hierarchy counting.
std::uint64_t DefaultMemoryLimit();
// The same from given texts of /proc/meminfo and the cgroup limit files
// (empty: none), so the rules can be tested.
std::uint64_t MemoryLimitFrom(const std::string& meminfo, const std::string& cgroupMax, std::uint64_t cgroupUsage);

// Memory a file is expected to need while it is stamped, from its header
// (size, samples, format) and the road it will take; 0 when the header
// could not be read (the file then fails at once, needing little).
std::uint64_t EstimateMemory(const StampJob& job, const stamping::StampOptions& options,
                             const std::optional<image::IOParams>& header);

// Admits files while their estimated needs fit the limit together.
class MemoryGate {
 public:
  // `limit` covers the whole process; the part the program itself holds
  // (libraries, fonts) is set aside.
  explicit MemoryGate(std::uint64_t limit);
  std::uint64_t Limit() const { return limit_; }
  std::uint64_t ForFiles() const { return forFiles_; }

  // Holds a file's share until it ends.
  class Ticket {
   public:
    Ticket(MemoryGate* gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes) {}
    Ticket(Ticket&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), bytes_(other.bytes_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    MemoryGate* gate_;
    std::uint64_t bytes_;
  };

  // Waits until `bytes` fit beside the files running. None when they
  // never can (more than the whole limit) or when `stop` is set while
  // waiting.
  std::optional<Ticket> Admit(std::uint64_t bytes, const std::atomic<bool>& stop);

 private:
  void Release(std::uint64_t bytes);

  std::uint64_t limit_, forFiles_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::uint64_t inUse_ = 0;
};

// SIGINT and SIGTERM, while an object lives: the first asks the batch to
// stop starting files, a second one to stop at once.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal received, or 0.
  static int Received();
  // How many signals came.
  static int Count();
  // The exit status for the signal: 128 + its number.
  static int ExitStatus() { return 128 + Received(); }

 private:
  static constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
  std::array<struct sigaction, 2> previous_{};
};

// Counts failures in a row that share one cause of the system's (a full
// disk, a vanished folder), so a batch can stop instead of failing every
// file the same way.
class FailureStreak {
 public:
  explicit FailureStreak(int limit) : limit_(limit) {}
  // Records a finished file; true once `limit` files in a row failed with
  // the same cause.
  bool Record(const FileOutcome& outcome);
  const std::string& Cause() const { return cause_; }
  int Length() const { return length_; }

 private:
  int limit_;
  std::string cause_;
  int length_ = 0;
};

// The system's reason behind a failure in writing the output (the text of
// the error number: "No space left on device"), or "" when the failure
// lies elsewhere (a damaged source, an unknown format).
std::string OutputFailureCause(const FileOutcome& outcome);

// Removes, once per folder, temporary files an earlier run left there when
// it was killed before it could.
class StaleFileSweep {
 public:
  explicit StaleFileSweep(std::chrono::system_clock::time_point runStart) : runStart_(runStart) {}
  void Before(const std::string& output);

 private:
  std::chrono::system_clock::time_point runStart_;
  std::mutex lock_;
  std::set<std::string> swept_;
};

// The batch's side of the workers: admits each file by memory, notes what
// became of it, and tells them when to stop starting files.
class BatchControl {
 public:
  BatchControl(std::uint64_t memoryLimit, int maxFailures, std::size_t files);
  BatchControl(const BatchControl&) = delete;
  BatchControl& operator=(const BatchControl&) = delete;

  // A signal came, or failures in a row ended the batch.
  bool Stopping() const { return StopSignals::Received() != 0 || stopping_.load(); }
  // Stamps the job by `stamp` once its memory fits beside the files
  // running; a file needing more than the whole limit fails without being
  // read further. `stamp` gets the source's header, read once here to
  // weigh the file. None when the batch stopped while the file waited.
  using StampFunction = std::function<FileOutcome(const std::optional<image::IOParams>& header)>;
  std::optional<FileOutcome> Run(const StampJob& job, const stamping::StampOptions& options,
                                 const StampFunction& stamp);
  // Notes a reported file (called under the lock that orders the report);
  // says so on `err` when its failure ends the batch.
  void Finished(std::size_t index, const FileOutcome& outcome, std::ostream& err);
  // Held by each worker thread for its life; the main thread waits until
  // all have ended.
  class Worker {
   public:
    explicit Worker(BatchControl& control) : control_(control) {}
    ~Worker() { ++control_.workersEnded_; }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

   private:
    BatchControl& control_;
  };
  // Waits for `workers` workers to end. False when they are to be left
  // running because a stop was asked for by a signal more than two
  // seconds ago, or twice.
  bool WaitForWorkers(int workers) const;
  // The files never finished, for the report of a stopped batch.
  std::vector<std::size_t> NotDone() const;
  // Lines for a batch that stopped early ("" when it did not): one per
  // file not done, then why it stopped.
  void ReportStop(const std::vector<std::string>& inputs, std::ostream& err) const;
  // 128 + the signal for a batch a signal stopped, else none.
  std::optional<int> SignalExitStatus() const;

 private:
  StopSignals signals_;
  MemoryGate gate_;
  FailureStreak streak_;
  StaleFileSweep sweep_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> workersEnded_{0};
  std::vector<char> finished_;
  std::string stopReason_;
  // A shell command run after each reported file, for tests that change
  // the disk between two files; from LUMASTAMP_TEST_BETWEEN_FILES.
  std::string betweenFiles_;
};

}  // namespace lumastamp::app

/*
 * Bounds a batch of stamp jobs that worker threads run. BatchControl::Run reads a source's header
 * and estimates the file's memory from it and its planned route. It then waits at MemoryGate for
 * room, sweeps each output folder of stale temporaries once, and calls the stamp function. The
 * Ticket it holds returns the share when Run returns. Finished marks each file and feeds
 * FailureStreak, whose ending streak sets the shared stopping flag. Signal handlers only update
 * two atomics, which Stopping, WaitForWorkers, ReportStop and SignalExitStatus poll.
 */
#include "app/stamp_batch.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/stamp_route.h"
#include "image/image_io.h"
#include "image/pending_file.h"

namespace lumastamp::app {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
// What the program holds whatever it stamps: its libraries, the font
// system, the threads' stacks.
constexpr std::uint64_t kProgramBytes = 96 * kMiB;
// A file's codec state and row buffers beside its pixels.
constexpr std::uint64_t kPerFileBytes = 16 * kMiB;
// Rows a streamed picture holds between its decoder and its encoder.
constexpr std::uint64_t kStreamedRows = 512;

// Reads at most 64 KiB. A missing or unreadable file gives "", which ParseUnsigned turns into no
// value.
std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(64 * 1024, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  return text;
}

// Trailing newlines and spaces are dropped, so "1073741824\n" gives 1073741824. The cgroup v2 text
// "max\n" gives none, as does any sign or text after the digits.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "MemAvailable:   22866172 kB" in /proc/meminfo.
std::optional<std::uint64_t> MemAvailable(const std::string& meminfo) {
  std::istringstream lines(meminfo);
  std::string key;
  std::uint64_t kilobytes = 0;
  // Each line yields a key and a number, and ignore skips the rest of the line. Values are in kB,
  // hence the factor of 1024.
  while (lines >> key >> kilobytes) {
    if (key == "MemAvailable:") return kilobytes * 1024;
    lines.ignore(64, '\n');
  }
  return std::nullopt;
}

// What the process's cgroup and each one above it leave: limit less usage,
// the tightest level. v2 names the cgroup in a "0::PATH" line, v1 in a
// "N:memory:PATH" one.
std::optional<std::uint64_t> CgroupRoom() {
  std::istringstream lines(ReadSmallFile("/proc/self/cgroup"));
  std::string line;
  std::optional<std::uint64_t> room;
  while (std::getline(lines, line)) {
    fs::path mount, limitName, usageName;
    std::string path;
    // For example, v2's "0::/user.slice/x" leaves the path "/user.slice/x".
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      mount = "/sys/fs/cgroup";
      limitName = "memory.max";
      usageName = "memory.current";
    } else if (const std::size_t at = line.find(":memory:"); at != std::string::npos) {
      // 8 is the length of ":memory:". For example, "4:memory:/docker/abc" leaves "/docker/abc".
      path = line.substr(at + 8);
      mount = "/sys/fs/cgroup/memory";
      limitName = "memory.limit_in_bytes";
      usageName = "memory.usage_in_bytes";
    } else {
      continue;
    }
    // Walks from the cgroup up to the root, for example /a/b, then /a, then /. A level without a
    // numeric limit is skipped. room ends up as the minimum over every level and every matching
    // line.
    for (fs::path level = fs::path(path).lexically_normal();; level = level.parent_path()) {
      const fs::path folder = mount / level.relative_path();
      const std::optional<std::uint64_t> limit = ParseUnsigned(ReadSmallFile(folder / limitName));
      if (limit) {
        const std::uint64_t used = ParseUnsigned(ReadSmallFile(folder / usageName)).value_or(0);
        // Usage above the limit counts as 0 room rather than wrapping around.
        const std::uint64_t left = *limit > used ? *limit - used : 0;
        room = room ? std::min(*room, left) : left;
      }
      // The parent_path of "/" is "/" itself, so the root test is what ends the walk.
      if (level == level.root_path() || level.empty()) break;
    }
  }
  return room;
}

int BytesPerPixel(const image::IOParams& header) {
  // 8-bit RGB gives 24 bits, so 3 bytes. 8-bit grey gives 1 byte, raised to 3. 16-bit RGBA gives
  // 8. A header field of 0 counts as 1.
  const int bits = std::max(1, header.BitsPerSample) * std::max(1, header.SamplesPerPixel);
  // Stamping works on at least three bytes a pixel; sixteen-bit samples
  // keep theirs.
  return std::clamp((bits + 7) / 8, 3, 8);
}

// Signals received; the handler only counts.
std::atomic<int> gFirstSignal{0};
std::atomic<int> gSignalCount{0};

// Only the first signal's number is kept, because the exchange fails once gFirstSignal is nonzero.
// Every signal adds to the count.
void OnStopSignal(int signalNumber) {
  int none = 0;
  gFirstSignal.compare_exchange_strong(none, signalNumber);
  gSignalCount.fetch_add(1);
}

}  // namespace

std::optional<std::uint64_t> ParseByteSize(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  std::uint64_t unit = 1;
  // "2g" becomes power 2, so the unit is 1<<30. Only one suffix is removed, so "2GB" leaves "2G",
  // which does not parse.
  const char last = char(std::toupper(static_cast<unsigned char>(digits.back())));
  if (const std::size_t power = std::string_view("KMGT").find(last); power != std::string_view::npos) {
    unit = std::uint64_t(1) << (10 * (power + 1));
    digits.remove_suffix(1);
  } else if (last == 'B') {
    digits.remove_suffix(1);
  }
  const std::optional<std::uint64_t> value = ParseUnsigned(digits);
  // Rejects zero, and any value whose product with the unit would overflow 64 bits.
  if (!value || *value == 0 || *value > UINT64_MAX / unit) return std::nullopt;
  return *value * unit;
}

std::string ByteSizeText(std::uint64_t bytes) {
  char text[32];
  // From 1 GiB up, one decimal is shown. Below that, bytes are rounded to the nearest MiB:
  // 1,572,864 bytes shows as "2 MiB", and under 512 KiB shows as "0 MiB".
  if (bytes >= 1024 * kMiB)
    std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(1024 * kMiB));
  else
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>((bytes + kMiB / 2) / kMiB));
  return text;
}

// For example, MemAvailable of 8 GiB and a cgroup max of 4 GiB with 1 GiB used gives min(8, 3) = 3
// GiB, halved to 1.5 GiB. With neither value readable, the result is 0.
std::uint64_t MemoryLimitFrom(const std::string& meminfo, const std::string& cgroupMax, std::uint64_t cgroupUsage) {
  std::uint64_t available = MemAvailable(meminfo).value_or(0);
  if (const std::optional<std::uint64_t> limit = ParseUnsigned(cgroupMax)) {
    const std::uint64_t left = *limit > cgroupUsage ? *limit - cgroupUsage : 0;
    available = available ? std::min(available, left) : left;
  }
  return available / 2;
}

std::uint64_t DefaultMemoryLimit() {
  std::uint64_t available = MemAvailable(ReadSmallFile("/proc/meminfo")).value_or(0);
  // When MemAvailable is missing, the cgroup room alone counts. With neither, the limit is 0, and
  // MemoryGate then has no room for any file that needs more than 0 bytes.
  if (const std::optional<std::uint64_t> room = CgroupRoom()) available = available ? std::min(available, *room) : *room;
  return available / 2;
}

std::uint64_t EstimateMemory(const StampJob& job, const stamping::StampOptions& options,
                             const std::optional<image::IOParams>& header) {
  if (!header) return 0;
  const RoutePlan plan = PlanRoute(job, options, false, header);
  // With a frame, each dimension grows by 160 pixels in the estimate.
  const std::uint64_t frame = options.addFrame ? 160 : 0;
  const std::uint64_t width = std::uint64_t(std::max(header->Width, 0)) + frame;
  const std::uint64_t height = std::uint64_t(std::max(header->Height, 0)) + frame;
  // For example, 6000×4000 8-bit RGB gives 72,000,000 bytes, so the whole-picture estimate is 16
  // MiB + 144,000,000 bytes.
  const std::uint64_t pixelBytes = width * height * std::uint64_t(BytesPerPixel(*header));
  switch (plan.route) {
    case Route::Coefficients:
      // Only the blocks under the notice are decoded: a band of the picture,
      // unless the notice is repeated across all of it.
      if (!options.mark.tile) return kPerFileBytes + pixelBytes / 2;
      break;
    // The row window counts twice. For a 6000-wide RGB picture, that is 6000 × 512 × 3 × 2 =
    // 18,432,000 bytes, plus 16 MiB.
    case Route::Streamed: return kPerFileBytes + width * kStreamedRows * std::uint64_t(BytesPerPixel(*header)) * 2;
    case Route::None:
    case Route::WholePicture: break;
  }
  // The picture, and a converted copy on its way in or out.
  return kPerFileBytes + 2 * pixelBytes;
}

// ---------------------------------------------------------------- MemoryGate

MemoryGate::MemoryGate(std::uint64_t limit)
    : limit_(limit), forFiles_(limit > kProgramBytes ? limit - kProgramBytes : 0) {}

MemoryGate::Ticket::~Ticket() {
  if (gate_) gate_->Release(bytes_);
}

std::optional<MemoryGate::Ticket> MemoryGate::Admit(std::uint64_t bytes, const std::atomic<bool>& stop) {
  // A request larger than the whole share for files fails at once instead of waiting.
  if (bytes > forFiles_) return std::nullopt;
  std::unique_lock<std::mutex> hold(lock_);
  // Polled as well as woken: a signal handler cannot wake the waiters.
  while (inUse_ + bytes > forFiles_) {
    if (stop.load()) return std::nullopt;
    freed_.wait_for(hold, std::chrono::milliseconds(50));
  }
  // Checked again after room opens, so a stop set meanwhile admits nothing.
  if (stop.load()) return std::nullopt;
  inUse_ += bytes;
  // The Ticket's destructor calls Release. A moved-from Ticket has a null gate, so each admitted
  // share is returned exactly once.
  return Ticket(this, bytes);
}

void MemoryGate::Release(std::uint64_t bytes) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    inUse_ -= bytes;
  }
  // Waiters wake and retest their own fit under the lock.
  freed_.notify_all();
}

// ---------------------------------------------------------------- StopSignals

StopSignals::StopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Reads and writes under way carry on; the batch looks at the count.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // The old actions are saved so that the destructor can put them back.
    sigaction(kSignals[i], nullptr, &previous_[i]);
    // A shell starts background jobs with SIGINT ignored; they keep it so.
    if (previous_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

int StopSignals::Received() { return gFirstSignal.load(); }
int StopSignals::Count() { return gSignalCount.load(); }

// ---------------------------------------------------------------- failures

std::string OutputFailureCause(const FileOutcome& outcome) {
  const std::string error = outcome.error.Text();
  // Only a failure whose message starts with "OUTPUT: " counts. For example, "out.jpg: No space
  // left on device" yields "No space left on device".
  if (outcome.ok || outcome.output.empty() || error.rfind(outcome.output + ": ", 0) != 0) return "";
  // The errors of a disk or a folder, as opposed to those of one file.
  static constexpr std::array kCauses = {ENOSPC, EDQUOT, EIO, EROFS, ENOENT, ENOTDIR, EACCES, EPERM, EFBIG, ESTALE};
  // The first cause in list order that appears in the message wins.
  for (const int cause : kCauses)
    if (error.find(std::strerror(cause)) != std::string::npos) return std::strerror(cause);
  return "";
}

bool FailureStreak::Record(const FileOutcome& outcome) {
  if (outcome.ok) {
    cause_.clear();
    length_ = 0;
    return false;
  }
  // A file failing for a reason of its own says nothing about the disk.
  const std::string cause = OutputFailureCause(outcome);
  if (cause.empty()) return false;
  // With a limit of 3, three ENOSPC failures in a row give lengths 1, 2, 3, and the third returns
  // true. A change of cause restarts at 1. A success resets the count, but a failure of a file's
  // own kind leaves it as it was.
  length_ = cause == cause_ ? length_ + 1 : 1;
  cause_ = cause;
  // A limit of 0 or less never ends the batch.
  return limit_ > 0 && length_ >= limit_;
}

// ---------------------------------------------------------------- StaleFileSweep

void StaleFileSweep::Before(const std::string& output) {
  // Links are followed, so the folder actually written to is the one swept. The insert under the
  // lock lets exactly one worker sweep each folder.
  const std::string folder = image::FolderOfPath(image::FollowLinks(output));
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!swept_.insert(folder).second) return;
  }
  image::PendingFile::RemoveStale(folder, runStart_);
}

// ---------------------------------------------------------------- BatchControl

BatchControl::BatchControl(std::uint64_t memoryLimit, int maxFailures, std::size_t files)
    : gate_(memoryLimit), streak_(maxFailures), sweep_(std::chrono::system_clock::now()), finished_(files, 0) {
  // Read once, at construction.
  if (const char* hook = std::getenv("LUMASTAMP_TEST_BETWEEN_FILES")) betweenFiles_ = hook;
}

std::optional<FileOutcome> BatchControl::Run(const StampJob& job, const stamping::StampOptions& options,
                                             const StampFunction& stamp) {
  std::error_code ec;
  // A file left alone is not read, so it needs nothing.
  const bool leftAlone = job.skipExisting && fs::exists(job.output, ec);
  const std::optional<image::IOParams> header = leftAlone ? std::nullopt : ReadSourceHeader(job);
  const std::uint64_t need = leftAlone ? 0 : EstimateMemory(job, options, header);
  std::optional<MemoryGate::Ticket> ticket = gate_.Admit(need, stopping_);
  if (!ticket) {
    // A stopped batch returns no outcome, so the file counts as not done.
    if (Stopping()) return std::nullopt;
    FileOutcome outcome;
    outcome.input = job.input;
    outcome.output = job.output;
    outcome.route = Route::None;
    outcome.Fail(job.input + ": needs about " + ByteSizeText(need) + " of memory, more than the " +
                 ByteSizeText(gate_.Limit()) + " of --max-memory leaves for one file (" +
                 ByteSizeText(gate_.ForFiles()) + ")");
    return outcome;
  }
  if (!leftAlone) sweep_.Before(job.output);
  return stamp(header);
}

void BatchControl::Finished(std::size_t index, const FileOutcome& outcome, std::ostream& err) {
  // An index out of range is ignored.
  if (index < finished_.size()) finished_[index] = 1;
  // The hook runs through the shell after every reported file. A nonzero status only produces a
  // message.
  if (!betweenFiles_.empty() && std::system(betweenFiles_.c_str()) != 0)
    err << "lumastamp: the command of LUMASTAMP_TEST_BETWEEN_FILES failed\n";
  // The exchange lets only the first ending streak write the reason. A batch that is already
  // stopping stays silent here.
  if (!streak_.Record(outcome) || stopping_.exchange(true)) return;
  stopReason_ = std::to_string(streak_.Length()) + " files in a row failed with \"" + streak_.Cause() +
                "\" (--max-failures)";
  err << "lumastamp: stopping: " << stopReason_ << '\n';
}

bool BatchControl::WaitForWorkers(int workers) const {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> asked;
  // Polls every 20 ms. The two-second clock starts at the first poll that sees a signal.
  while (workersEnded_.load() < workers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!asked && StopSignals::Received() != 0) asked = Clock::now();
    // The files running get two seconds to finish.
    if (asked && (StopSignals::Count() > 1 || Clock::now() - *asked >= std::chrono::seconds(2))) return false;
  }
  return true;
}

std::vector<std::size_t> BatchControl::NotDone() const {
  std::vector<std::size_t> notDone;
  for (std::size_t i = 0; i < finished_.size(); ++i)
    if (!finished_[i]) notDone.push_back(i);
  return notDone;
}

void BatchControl::ReportStop(const std::vector<std::string>& inputs, std::ostream& err) const {
  const std::vector<std::size_t> notDone = NotDone();
  // A batch that finished every file without a signal prints nothing. After a failure streak, only
  // the "not done" lines appear here.
  if (notDone.empty() && StopSignals::Received() == 0) return;
  for (const std::size_t i : notDone) err << "lumastamp: " << inputs[i] << ": not done\n";
  // For example: "stopped by SIGINT; 3 files not done".
  if (const int signalNumber = StopSignals::Received())
    err << "lumastamp: stopped by SIG" << sigabbrev_np(signalNumber) << "; " << notDone.size() << " file"
        << (notDone.size() == 1 ? "" : "s") << " not done\n";
}

std::optional<int> BatchControl::SignalExitStatus() const {
  if (StopSignals::Received() == 0) return std::nullopt;
  // SIGINT (2) gives 130, and SIGTERM (15) gives 143.
  return StopSignals::ExitStatus();
}

}  // namespace lumastamp::app

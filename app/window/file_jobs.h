// Work that touches the file system, kept off the interface thread. A
// folder on a hung network mount then holds a thread of its own, never the
// window: the window keeps painting and answering while it waits, and says
// so in the status bar when the wait grows long.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

namespace lumastamp::window {

// What the window needs to know of a path before it lists or reads it.
struct PathFacts {
  bool exists = false;
  bool isDir = false;
  bool isFile = false;  // a regular file: not a FIFO, device or socket
};

// Looks a path up on the file system. Runs on a worker thread.
using PathProbe = std::function<PathFacts(const QString& path)>;
PathFacts StatPath(const QString& path);

// One kind of background job at a time: a later job replaces an earlier
// one, whose answer is then dropped (the user chose again). Threads are
// never waited for: one stuck in the kernel is left behind, and the window
// can still close.
class FileJobs : public QObject {
  Q_OBJECT

 public:
  // Runs on the interface thread with what the worker found.
  using Answer = std::function<void()>;
  // Called by the work as it goes, on the worker thread.
  using Progress = std::function<void(int percent)>;
  using Work = std::function<Answer(const Progress& progress)>;

  // `slowMs`: how long an answer may take before Slow is emitted.
  explicit FileJobs(int slowMs, QObject* parent = nullptr);
  ~FileJobs() override;

  // Runs `work` on a thread of its own; its answer runs here later unless
  // Start or Cancel is called again first. `what` names it in Slow.
  void Start(const QString& what, Work work);
  void Cancel();
  bool Pending() const { return pending_; }

 signals:
  // The answer has not come after the slow limit (emitted once per job).
  void Slow(const QString& what);
  void Progressed(int percent);
  // The job is over: answered (after its answer ran) or cancelled.
  void Ended();

 private:
  struct Mailbox;
  void Deliver(std::uint64_t generation, const Answer& answer);

  std::shared_ptr<Mailbox> mailbox_;
  std::uint64_t generation_ = 0;
  bool pending_ = false;
  QString what_;
  QTimer slowTimer_;
};

}  // namespace lumastamp::window

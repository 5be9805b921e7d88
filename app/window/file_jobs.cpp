#include "app/window/file_jobs.h"

#include <QFileInfo>
#include <QMetaObject>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace lumastamp::window {

PathFacts StatPath(const QString& path) {
  const QFileInfo info(path);
  PathFacts facts;
  facts.exists = info.exists();
  facts.isDir = facts.exists && info.isDir();
  facts.isFile = facts.exists && info.isFile();
  return facts;
}

// Where workers post to. The jobs object closes it when it goes, so a
// worker that finishes late posts to no one instead of a dead object.
struct FileJobs::Mailbox {
  std::mutex mutex;
  FileJobs* owner = nullptr;

  void Post(std::function<void(FileJobs&)> call) {
    const std::lock_guard lock(mutex);
    if (owner == nullptr) return;
    FileJobs* to = owner;
    QMetaObject::invokeMethod(to, [to, call = std::move(call)] { call(*to); }, Qt::QueuedConnection);
  }
};

FileJobs::FileJobs(int slowMs, QObject* parent) : QObject(parent), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->owner = this;
  slowTimer_.setSingleShot(true);
  slowTimer_.setInterval(slowMs);
  connect(&slowTimer_, &QTimer::timeout, this, [this] { emit Slow(what_); });
}

FileJobs::~FileJobs() {
  const std::lock_guard lock(mailbox_->mutex);
  mailbox_->owner = nullptr;
}

void FileJobs::Start(const QString& what, Work work) {
  const std::uint64_t generation = ++generation_;
  pending_ = true;
  what_ = what;
  slowTimer_.start();
  const auto run = [mailbox = mailbox_, generation, work = std::move(work)] {
    int lastPercent = -1;
    const Progress progress = [&mailbox, &lastPercent, generation](int percent) {
      if (percent == lastPercent) return;
      lastPercent = percent;
      mailbox->Post([generation, percent](FileJobs& jobs) {
        if (generation == jobs.generation_) emit jobs.Progressed(percent);
      });
    };
    Answer answer;
    // Nothing may escape a thread; a job that failed this way answers
    // nothing, and the window goes on as before it was asked.
    try {
      answer = work(progress);
    } catch (const std::exception&) {
      answer = nullptr;
    }
    mailbox->Post([generation, answer = std::move(answer)](FileJobs& jobs) { jobs.Deliver(generation, answer); });
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for ever, and the user is told.
    emit Slow(what_);
  }
}

void FileJobs::Deliver(std::uint64_t generation, const Answer& answer) {
  if (generation != generation_) return;
  pending_ = false;
  slowTimer_.stop();
  if (answer) answer();
  // The answer may have started the next job.
  if (!pending_) emit Ended();
}

void FileJobs::Cancel() {
  if (!pending_) return;
  ++generation_;
  pending_ = false;
  slowTimer_.stop();
  emit Ended();
}

}  // namespace lumastamp::window

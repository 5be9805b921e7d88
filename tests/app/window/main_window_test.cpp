// The window driven through its real widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QFile>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWheelEvent>
#include <QDir>
#include <QTimer>
#include <QTreeView>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <condition_variable>
#include <mutex>

#include <sys/stat.h>

#include "app/window/about_box.h"
#include "app/window/interface_language.h"
#include "app/window/main_window.h"
#include "app/window/program_look.h"
#include "app/window/picture_widget.h"
#include "app/window/settings.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "platform/colors.h"
#include "support/test_files.h"

namespace lumastamp::window {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes into a string; a file that cannot be opened yields an empty
// string, which the settings checks then treat as containing nothing.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opening, showing a folder and stamping wait for a worker to look at the
// file system: the window has done them once it waits no more.
void Settle(MainWindow& window) {
  // qWaitFor keeps the event loop running while it polls, so queued replies from the worker are
  // delivered; after 10 s the expectation fails but the test goes on with whatever state the
  // window has reached.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window.WaitingForFiles(); }, 10000)) << "the file system never answered";
}

// Public: the table rows' actions reach into the fixture.
class WindowTest : public ::testing::Test {
 public:
  // The folder name joins the process id and the test name, so tests running in parallel never
  // share a folder; the remove_all first clears what an earlier crashed run may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumastamp_window_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The settings file lies inside the test folder, so TearDown removes it along with every
    // picture the test made.
    settings_ = (dir_ / "lumastamp.ini").string();
  }
  void TearDown() override {
    // The window is destroyed first, while its settings file and folder still exist, and only then
    // is the folder removed.
    window_.reset();
    fs::remove_all(dir_);
  }

  MainWindow& Open() {
    // Each call builds a fresh window from the settings path and replaces any earlier one, so one
    // test can open several windows in turn.
    window_ = std::make_unique<MainWindow>(settings_);
    // The default answer records a failure and says Cancel, so a discard question that was not
    // expected fails the test and also keeps the work instead of losing it silently.
    window_->QuestionRunner = [](QMessageBox&) {
      ADD_FAILURE() << "the discard question was not expected";
      return int(QMessageBox::Cancel);
    };
    window_->show();
    // Showing the window can start file-system work such as listing the starting folder, so Open
    // returns only once the window no longer waits.
    Settle(*window_);
    return *window_;
  }

  std::string MakePicture(const std::string& name, int w, int h) {
    // A solid 24-bit picture of the given size; every caller gets the same colour, so pictures
    // differ only in size and name.
    image::ImageBuffer picture(w, h, image::pf24RGB);
    picture.Fill(platform::MakeColor(30, 40, 50));
    image::ImageIO io(&picture);
    const std::string path = (dir_ / name).string();
    // A failed save only records a failed expectation; the path is returned anyway and the caller
    // goes on with it.
    io.SaveToFile(path);
    EXPECT_TRUE(io.LastError().empty()) << io.LastError();
    return path;
  }

  template <typename T>
  T* Find(const char* name) {
    // findChild searches the whole widget tree by object name; a missing widget records a failure
    // and comes back as null.
    T* widget = window_->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // The enable state of any named widget, the rule every button check below reads.
  bool Enabled(const char* name) { return Find<QWidget>(name)->isEnabled(); }

  fs::path dir_;
  std::string settings_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, StartsWithDefaultsWithoutSettingsFile) {
  MainWindow& window = Open();
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), QString::fromUtf8(kDefaultCopyright));
  EXPECT_TRUE(window.isMaximized());
  // With no picture loaded, stamping, saving and merging have nothing to act on and stay disabled.
  EXPECT_FALSE(Enabled("ButtonAddCopyright"));
  EXPECT_FALSE(Enabled("ButtonSaveAs"));
  EXPECT_FALSE(Enabled("ButtonMerge"));
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxUseObjects")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxCopyrightInMargin")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("CheckBoxAddFrame")->isChecked());
  // Of the three view-mode buttons, the second is the one checked at start.
  EXPECT_TRUE(Find<QAbstractButton>("SelectRadioGroupItem1")->isChecked());
  // The progress bar shows only while a job runs, so it is hidden at rest.
  EXPECT_TRUE(Find<QWidget>("ProgressBar")->isHidden());
}

TEST_F(WindowTest, StartsFromSettingsFileAndIgnoresGarbage) {
  {
    std::ofstream ini(settings_, std::ios::binary);
    // A settings file with CRLF line ends; Window State=0 asks for a normal, unmaximised window at
    // the stored place and size.
    ini << "[Copyright Form]\r\nLeft=40\r\nTop=50\r\nWidth=700\r\nHeight=500\r\nWindow State=0\r\n"
        << "Copyright=\xB0\xE6\xC8\xA8 \xA9 Test\r\n";
  }
  MainWindow& window = Open();
  EXPECT_FALSE(window.isMaximized());
  EXPECT_EQ(window.geometry(), QRect(40, 50, 700, 500));
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), QString::fromUtf8("版权 © Test"));
  // The first window goes before the file is rewritten, so the second window reads only the new
  // contents.
  window_.reset();

  {
    std::ofstream ini(settings_, std::ios::binary | std::ios::trunc);
    // A letter value, a negative width, a height too large for an int, an unknown window state and
    // a line of control bytes: each is ignored, and the window falls back to maximised with the
    // default text.
    ini << "[Copyright Form]\r\nLeft=abc\r\nWidth=-5\r\nHeight=99999999999\r\nWindow State=7\r\n\x01\xFF garbage\r\n";
  }
  MainWindow& again = Open();
  EXPECT_TRUE(again.isMaximized());
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), QString::fromUtf8(kDefaultCopyright));
}

TEST_F(WindowTest, PlacementOffEveryScreenIsBroughtBack) {
  // A place far off every screen, as saved on a machine with more or larger monitors than this
  // one.
  std::ofstream(settings_, std::ios::binary) << "[Copyright Form]\r\nLeft=60000\r\nTop=60000\r\nWidth=300\r\n"
                                                "Height=200\r\nWindow State=0\r\n";
  MainWindow& window = Open();
  // The available geometry leaves out panels and docks; the window only has to overlap it, not lie
  // wholly inside it.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.intersects(window.geometry())) << window.geometry().x();
}

TEST_F(WindowTest, CloseWritesSettingsInGbk) {
  // A section the window does not own comes before its own, to show that writing keeps unknown
  // sections.
  std::ofstream(settings_, std::ios::binary) << "[Other]\r\nKeep=1\r\n[Copyright Form]\r\nWindow State=0\r\n";
  MainWindow& window = Open();
  Find<QLineEdit>("CopyrightEdit")->setText(QString::fromUtf8("版权 © Lumastamp"));
  window.setGeometry(10, 20, 640, 480);
  Find<QWidget>("FileListBox1")->setFocus();
  // Escape pressed in the file list closes the window just as the close button would, and closing
  // writes the settings.
  QTest::keyClick(Find<QWidget>("FileListBox1"), Qt::Key_Escape);  // Escape closes like the close button
  EXPECT_FALSE(window.isVisible());
  const std::string bytes = ReadBytes(settings_);
  EXPECT_NE(bytes.find("Copyright=\xB0\xE6\xC8\xA8 \xA9 Lumastamp"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Left=10"), std::string::npos);
  EXPECT_NE(bytes.find("Width=640"), std::string::npos);
  EXPECT_NE(bytes.find("Window State=0"), std::string::npos);
  EXPECT_NE(bytes.find("Keep=1"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(settings_));
  // Exactly one entry is left in the folder, the settings file itself, so any temporary used while
  // writing has been renamed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "temporary file left";
}

// The system's defaults are read while the user has no file; closing writes
// the user's own, with the rest of the defaults (a preset) carried over and a
// text GBK cannot hold kept whole.
TEST_F(WindowTest, ReadsTheSystemDefaultsAndWritesTheUsersOwnFile) {
  // A system-wide file and a per-user file in separate folders; the user's file does not exist
  // yet.
  const std::string system = (dir_ / "etc" / "lumastamp.ini").string();
  const std::string user = (dir_ / "config" / "lumastamp" / "lumastamp.ini").string();
  const std::string defaults = "[Copyright Form]\r\nCopyright=House \xA9\r\nWindow State=0\r\n"
                               "[Stamp Preset web]\r\nEncoding=UTF-8\r\nsaved=1\r\n";
  fs::create_directories(fs::path(system).parent_path());
  std::ofstream(system, std::ios::binary) << defaults;
  // Built from both locations: reading falls back to the system file while the user has none.
  window_ = std::make_unique<MainWindow>(platform::SettingsLocation{system, user});
  window_->show();
  QLineEdit* edit = Find<QLineEdit>("CopyrightEdit");
  EXPECT_EQ(edit->text(), QString::fromUtf8("House ©"));
  // Hebrew, Vietnamese and an emoji cannot be held by the legacy encoding, so this text must be
  // stored another way.
  const QString text = QString::fromUtf8("© שלום Ngọc 📷");
  edit->setText(text);
  // Closed without a picture or stamp, so no discard question comes and the default runner is
  // never called.
  window_->close();
  window_.reset();

  // The system file is compared byte for byte with what was written into it, so any write would
  // show.
  EXPECT_EQ(ReadBytes(system), defaults) << "the system's file is never written";
  const std::string bytes = ReadBytes(user);
  // The text the legacy encoding cannot hold goes under a separate key with a .utf8 suffix, as
  // UTF-8 bytes; toStdString gives exactly those bytes.
  EXPECT_NE(bytes.find("Copyright.utf8=" + text.toStdString() + "\r\n"), std::string::npos) << bytes;
  // The preset section from the system defaults is copied into the user's file unchanged, line
  // ends included.
  EXPECT_NE(bytes.find("[Stamp Preset web]\r\nEncoding=UTF-8\r\nsaved=1\r\n"), std::string::npos) << bytes;
  // A window from the user's file alone, not shown, must read the .utf8 key back into the box.
  window_ = std::make_unique<MainWindow>(user);
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), text);
}

TEST_F(WindowTest, EscapeAndDeleteBelongToTheTextWhileTyping) {
  MainWindow& window = Open();
  QLineEdit* edit = Find<QLineEdit>("CopyrightEdit");
  edit->setFocus();
  edit->setText("abc");
  edit->setCursorPosition(0);
  // With the cursor at position 0, Delete removes the first letter, leaving "bc".
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClick(edit, Qt::Key_Escape);
  // Escape in the box does not close the window, unlike Escape in the file list.
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(edit->text(), "bc");
}

TEST_F(WindowTest, OpensPictureFromFileList) {
  const std::string path = MakePicture("shot.bmp", 320, 200);
  // A text file the list's mask leaves out, so the list must show exactly one row.
  std::ofstream(dir_ / "notes.txt") << "not in the mask";
  MainWindow& window = Open();
  window.ShowFolder(QString::fromStdString(dir_.string()));
  Settle(window);
  auto* list = Find<QListView>("FileListBox1");
  // The file model fills its rows asynchronously, so the row count is polled instead of read at
  // once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 1; }, 5000));
  // Choosing the row starts the load; Settle then waits for the worker that checks the file.
  list->setCurrentIndex(list->model()->index(0, 0, list->rootIndex()));
  Settle(window);
  EXPECT_EQ(window.CurrentFileName().toStdString(), path);
  // Panel 0 holds the file's name, panel 2 the picture's size written as width x height.
  EXPECT_EQ(window.StatusPanel(0), "shot.bmp");
  EXPECT_EQ(window.StatusPanel(2), "320 x 200");
  EXPECT_TRUE(window.windowTitle().startsWith("Lumastamp - "));
  EXPECT_TRUE(Enabled("ButtonAddCopyright"));
  EXPECT_TRUE(Enabled("ButtonSaveAs"));
  // Once a picture is loaded, the zoom mode's caption starts with its word for zoom, followed by
  // the zoom value.
  EXPECT_TRUE(Find<QAbstractButton>("SelectRadioGroupItem0")->text().startsWith(QString::fromUtf8("放大")));
}

TEST_F(WindowTest, FileListShowsWebAndCameraFormats) {
  // Six of the eight names pass the mask: the text and sidecar files do not, and upper-case
  // extensions count as their lower-case ones.
  for (const char* name : {"a.webp", "b.AVIF", "c.heic", "d.NEF", "e.dng", "f.cr3", "g.txt", "h.xmp"})
    std::ofstream(dir_ / name) << "x";
  Open().ShowFolder(QString::fromStdString(dir_.string()));
  Settle(*window_);
  auto* list = Find<QListView>("FileListBox1");
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 6; }, 5000))
      << list->model()->rowCount(list->rootIndex());
}

TEST_F(WindowTest, FolderThatDisappearsWhileShown) {
  const fs::path folder = dir_ / "gone";
  fs::create_directories(folder);
  image::ImageBuffer picture(32, 24, image::pf24RGB);
  picture.Fill(platform::MakeColor(1, 2, 3));
  image::ImageIO io(&picture);
  io.SaveToFile((folder / "a.bmp").string());
  MainWindow& window = Open();
  // A picture that stays loaded, 64 pixels wide, to tell whether the vanished file was ever
  // loaded.
  window.OpenPicture(QString::fromStdString(MakePicture("kept.bmp", 64, 48)));
  Settle(window);
  window.ShowFolder(QString::fromStdString(folder.string()));
  Settle(window);
  auto* list = Find<QListView>("FileListBox1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 1; }, 5000));
  // An index taken while the file exists, kept after the folder is deleted under the model.
  const QModelIndex stale = list->model()->index(0, 0, list->rootIndex());
  fs::remove_all(folder);

  // The list may still show the file: choosing it names it but loads
  // nothing, and showing the folder again is harmless.
  list->setCurrentIndex(stale);
  Settle(window);
  window.ShowFolder(QString::fromStdString(folder.string()));
  Settle(window);
  // A short wait lets late notices from the model about the removal arrive before the checks.
  QTest::qWait(50);
  // The status bar names the chosen file even though its load fails; the picture shown is still
  // the 64-pixel one.
  EXPECT_EQ(window.StatusPanel(0), "a.bmp");
  EXPECT_EQ(window.View().Picture().Width(), 64);
  EXPECT_TRUE(window.isVisible());
}

// The longest the event loop went without running while `until` waited.
qint64 LongestStall(const std::function<bool()>& until, int timeoutMs) {
  // A 5 ms timer fires only when the event loop runs, so the widest gap between two ticks is the
  // longest time the loop was blocked.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    // Each tick measures the time since the one before: with the loop running the gap stays near 5
    // ms, and a blocked loop shows as one large gap.
    longest = std::max(longest, clock.elapsed() - last);
    last = clock.elapsed();
  });
  tick.start(5);
  (void)QTest::qWaitFor(until, timeoutMs);
  // The time since the last tick is counted too, so a block at the very end of the wait is not
  // missed.
  return std::max(longest, clock.elapsed() - last);
}

TEST_F(WindowTest, FoldersOfSpecialFilesNeverHoldTheWindow) {
  const std::string good = MakePicture("good.bmp", 64, 48);
  // Opening a FIFO for reading blocks until a writer appears, so any read of it would hang whoever
  // does it; one FIFO has a picture extension and one has none.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "noext").c_str(), 0600), 0);
  const fs::path locked = dir_ / "locked.png";
  // A file starting like a PNG but with every permission removed, so even opening it fails.
  std::ofstream(locked) << "\x89PNG";
  fs::permissions(locked, fs::perms::none);
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(good));
  Settle(window);
  auto* list = Find<QListView>("FileListBox1");
  // On a busy machine the loop stalls now and then whatever it does: the
  // limit is 100 ms beyond what an idle loop shows here and now.
  const qint64 idle = LongestStall([] { return false; }, 300);
  window.ShowFolder(QString::fromStdString(dir_.string()));
  Settle(window);
  // The FIFO is no file to show; the picture and the unreadable file are.
  EXPECT_LT(LongestStall([&] { return list->model()->rowCount(list->rootIndex()) == 2; }, 5000), 100 + idle);
  ASSERT_EQ(list->model()->rowCount(list->rootIndex()), 2);

  // Choosing the FIFO or the unreadable file reads nothing that could block
  // and leaves the picture shown.
  for (const char* name : {"pipe.jpg", "locked.png"}) {
    SCOPED_TRACE(name);
    QElapsedTimer clock;
    clock.start();
    // Opening either special file must neither block the window nor replace the loaded picture or
    // its name.
    window.OpenPicture(QString::fromStdString((dir_ / name).string()));
    Settle(window);
    EXPECT_LT(clock.elapsed(), 100 + idle);
    EXPECT_EQ(window.CurrentFileName().toStdString(), good);
    EXPECT_EQ(window.View().Picture().Width(), 64);
  }

  // /proc holds files that block when read (kmsg): the tree's own folder
  // listing and icons must not read them.
  auto* tree = Find<QTreeView>("ShellTreeView1");
  auto* folders = qobject_cast<QFileSystemModel*>(tree->model());
  ASSERT_NE(folders, nullptr);
  // Choosing /proc in the folder tree makes it the list's root; neither the listing nor the icons
  // may open files there.
  tree->setCurrentIndex(folders->index("/proc"));
  // One second of running loop after choosing the folder, long enough for any blocking read to
  // show as a stall.
  EXPECT_LT(LongestStall([] { return false; }, 1000), 100 + idle);
  EXPECT_EQ(list->model()->data(list->rootIndex(), QFileSystemModel::FilePathRole).toString(), "/proc");
}

// A file system that does not answer, as a hung network mount: every look
// at a path blocks until the test lets it go.
class HungFileSystem {
 public:
  PathProbe Probe() {
    // The lambda holds its own copy of the shared state, so it stays valid on a worker even if
    // this object is gone; each call counts itself, wakes Waiting's readers, blocks until
    // released, then answers with the real StatPath.
    return [state = state_](const QString& path) {
      std::unique_lock lock(state->mutex);
      ++state->waiting;
      state->changed.notify_all();
      // The predicate form copes with spurious wake-ups, and a call made after Release passes
      // straight through.
      state->changed.wait(lock, [&] { return state->released; });
      return StatPath(path);
    };
  }
  // How many probe calls have reached the block, read under the lock.
  int Waiting() const {
    const std::lock_guard lock(state_->mutex);
    return state_->waiting;
  }
  // Sets the flag and wakes every blocked call; from then on every call answers at once.
  void Release() {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Releasing on destruction means no worker stays blocked after a case ends, even when the case
  // fails early and skips its own Release.
  ~HungFileSystem() { Release(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
  };
  // Shared by this object and every probe it handed out.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Opening, showing a folder and the file check before a stamp wait for the
// file system on a worker: the window goes on running meanwhile, says that
// it waits, and finishes the job once the answer comes.
TEST_F(WindowTest, HungFileSystemNeverHoldsTheWindow) {
  struct Case {
    const char* name;
    std::function<void(MainWindow&, const fs::path& dir)> act;
    // done tells whether the act's result has reached the window, once before the file system
    // answers and once after.
    std::function<bool(MainWindow&, const fs::path& dir)> done;
  };
  const Case cases[] = {
      {"open a picture", [](MainWindow& w, const fs::path& dir) { w.OpenPicture(QString::fromStdString((dir / "next.bmp").string())); },
       [](MainWindow& w, const fs::path&) { return w.View().Picture().Width() == 80; }},
      {"show a folder",
       [](MainWindow& w, const fs::path& dir) { w.ShowFolder(QString::fromStdString((dir / "sub").string())); },
       [](MainWindow& w, const fs::path& dir) {
         auto* list = w.findChild<QListView*>("FileListBox1");
         return list->model()->data(list->rootIndex(), QFileSystemModel::FilePathRole).toString().toStdString() ==
                (dir / "sub").string();
       }},
      {"add copyright", [](MainWindow& w, const fs::path&) { w.ButtonAddCopyrightClick(); },
       [](MainWindow& w, const fs::path&) { return w.View().Objects().ObjectsCount() == 1; }},
  };
  const std::string first = MakePicture("first.bmp", 64, 48);
  MakePicture("next.bmp", 80, 60);
  fs::create_directories(dir_ / "sub");
  // The idle baseline is taken once, before any window exists, and shared by every case.
  const qint64 idle = LongestStall([] { return false; }, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindow& window = Open();
    window.OpenPicture(QString::fromStdString(first));
    Settle(window);
    // The hung probe is put in only after the first picture has loaded, so only the act meets it.
    HungFileSystem hung;
    window.ProbePath = hung.Probe();
    c.act(window, dir_);
    // During 300 ms with the probe blocked, the loop stalls no longer than when idle plus 100 ms.
    EXPECT_LT(LongestStall([&] { return false; }, 300), 100 + idle) << "the window went on running";
    // Exactly one probe call is blocked: each act asks the file system once.
    EXPECT_EQ(hung.Waiting(), 1);
    EXPECT_TRUE(window.WaitingForFiles());
    EXPECT_FALSE(c.done(window, dir_)) << "nothing is done before the answer";
    // Letting the probe answer; Settle then waits until the window has used the result.
    hung.Release();
    Settle(window);
    EXPECT_TRUE(c.done(window, dir_)) << "the answer is used when it comes";
  }

  // A long wait is said in the status bar; a window closed meanwhile does
  // not wait for the file system to go.
  MainWindow& window = Open();
  HungFileSystem hung;
  window.ProbePath = hung.Probe();
  window.OpenPicture(QString::fromStdString(first));
  // After a long wait the status bar names the file it waits for; qWaitFor keeps the loop running
  // until the message appears.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.statusBar()->currentMessage().contains("first.bmp"); }, 5000))
      << window.statusBar()->currentMessage().toStdString();
  // With the real probe back, a new open of the same file replaces the job still blocked on the
  // worker.
  window.ProbePath = StatPath;
  window.OpenPicture(QString::fromStdString(first));  // replaces the hung job
  Settle(window);
  // The replacing job's answer clears the waiting message even though the old probe call is still
  // blocked.
  EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty()) << "the wait is over";
  window.ProbePath = hung.Probe();
  window.OpenPicture(QString::fromStdString(first));
  QElapsedTimer clock;
  clock.start();
  // Destroying the window while a probe blocks must return within a second instead of waiting for
  // the worker.
  window_.reset();
  EXPECT_LT(clock.elapsed(), 1000);
  // Releasing lets the abandoned worker's call finish after the window is gone.
  hung.Release();
}

TEST_F(WindowTest, FailedLoadKeepsPictureAndName) {
  const std::string good = MakePicture("good.bmp", 64, 48);
  const fs::path bad = dir_ / "bad.bmp";
  // A file with a bitmap's extension but not its bytes, so loading it fails.
  std::ofstream(bad, std::ios::binary) << "XX not a bitmap at all";
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(good));
  Settle(window);
  window.OpenPicture(QString::fromStdString(bad.string()));
  Settle(window);
  // A failed load changes nothing: name, status panel, picture and the Save As button all stay
  // those of the good picture.
  EXPECT_EQ(window.CurrentFileName().toStdString(), good);
  EXPECT_EQ(window.StatusPanel(0), "good.bmp");
  EXPECT_EQ(window.View().Picture().Width(), 64);
  EXPECT_TRUE(Enabled("ButtonSaveAs"));
}

// A JPEG saved from the window keeps the quality and sampling it was made
// with; a damaged one opens with its warning in the status bar, and the
// next clean picture clears it.
TEST_F(WindowTest, JpegKeepsItsQualityAndDamageIsShownInTheStatusBar) {
  const std::string bmp = MakePicture("source.bmp", 160, 120);
  const std::string jpeg = (dir_ / "q92.jpg").string();
  int status = -1;
  // cjpeg makes a JPEG at quality 92 with 1x1 sampling, no chroma subsampling; the single quotes
  // keep the temporary paths as one argument each.
  test_support::RunCommand("cjpeg -quality 92 -sample 1x1 -outfile '" + jpeg + "' '" + bmp + "'", &status);
  ASSERT_EQ(status, 0);
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(jpeg));
  Settle(window);
  // Panel 1 holds decoder warnings and stays empty for a clean file.
  EXPECT_TRUE(window.StatusPanel(1).isEmpty());
  const fs::path saved = dir_ / "saved.jpg";
  ASSERT_TRUE(window.SaveAs(QString::fromStdString(saved.string())));
  // identify prints the estimated quality and the sampling factor of each of the three components;
  // saving must keep both as in the source.
  EXPECT_EQ(test_support::RunCommand("identify -format '%Q %[jpeg:sampling-factor]' '" + saved.string() + "'"),
            "92 1x1,1x1,1x1");

  const fs::path cut = dir_ / "cut.jpg";
  const std::vector<std::uint8_t> bytes = test_support::ReadFileBytes(jpeg);
  // Only the first three quarters of the bytes are written, a cut file that still decodes but with
  // a warning.
  test_support::WriteFileBytes(cut.string(), std::span(bytes.data(), bytes.size() * 3 / 4));
  window.OpenPicture(QString::fromStdString(cut.string()));
  Settle(window);
  // The decoder's warning shows in panel 1 with a "Warning: " prefix and the library's own
  // message.
  EXPECT_TRUE(window.StatusPanel(1).startsWith("Warning: ")) << window.StatusPanel(1).toStdString();
  EXPECT_TRUE(window.StatusPanel(1).contains("Premature end of JPEG file")) << window.StatusPanel(1).toStdString();
  window.OpenPicture(QString::fromStdString(bmp));
  Settle(window);
  // A clean picture opened next clears the warning.
  EXPECT_TRUE(window.StatusPanel(1).isEmpty());
}

TEST_F(WindowTest, EnableRulesFollowPictureObjectsAndUseObjects) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
  Settle(window);
  QCheckBox* useObjects = Find<QCheckBox>("CheckBoxUseObjects");
  struct Case {
    bool stamp;           // an object exists
    bool uncheckObjects;  // CheckBoxUseObjects clicked off afterwards
    bool clickView;       // then a click in the view
    bool mergeEnabled;
  };
  const Case cases[] = {
      {false, false, false, false}, {true, false, false, true}, {true, true, false, false}, {true, true, true, true}};
  for (const Case& c : cases) {
    // Each case starts from no objects, the box checked and the buttons updated, so its result
    // does not hang on the case before.
    window.View().Objects().DeleteAllObjects();
    useObjects->setChecked(true);
    window.UpdateButtonStates();
    if (c.stamp) {
      window.ButtonAddCopyrightClick();
      Settle(window);
    }
    Settle(window);
    if (c.uncheckObjects) useObjects->click();
    // The click goes to the first child widget found under the picture view.
    if (c.clickView) QTest::mouseClick(Find<QWidget>("PictureView")->findChildren<QWidget*>().front(), Qt::LeftButton);
    EXPECT_EQ(Enabled("ButtonMerge"), c.mergeEnabled) << c.stamp << c.uncheckObjects << c.clickView;
    // Stamping stays possible in every case, with or without objects.
    EXPECT_TRUE(Enabled("ButtonAddCopyright"));
  }
}

TEST_F(WindowTest, ObjectModeStampsFloatingTextThenMergeDrawsIt) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
  Settle(window);
  QTest::mouseClick(Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
  Settle(*window_);
  EXPECT_EQ(window.View().Objects().ObjectsCount(), 1);
  // Without a frame, the margin notice floats over the picture and the height stays 300.
  EXPECT_EQ(window.View().Picture().Height(), 300 + 0) << "margin text floats over the picture";
  // After a stamp in object mode the view switches to its text mode, the third button.
  EXPECT_TRUE(Find<QAbstractButton>("SelectRadioGroupItem2")->isChecked());
  EXPECT_TRUE(Enabled("ButtonMerge"));
  image::ImageBuffer before;
  // A copy taken before merging, to find the rows the merge draws into.
  before.Assign(window.View().Picture());
  QTest::mouseClick(Find<QPushButton>("ButtonMerge"), Qt::LeftButton);
  EXPECT_EQ(window.View().Objects().ObjectsCount(), 0);
  // Merge removes every object, so it turns itself off.
  EXPECT_FALSE(Enabled("ButtonMerge"));
  int changed = 0;
  for (int y = 0; y < before.Height(); ++y)
    changed += std::memcmp(before.Scanline(y), window.View().Picture().Scanline(y), std::size_t(before.RowSize())) != 0;
  EXPECT_GT(changed, 0) << "the merged text is part of the picture";
  // Merging reports no warning for a notice that fits.
  EXPECT_TRUE(window.StatusPanel(1).isEmpty());
}

TEST_F(WindowTest, RasterModeWithFrameDrawsAtOnceAndSaves) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
  Settle(window);
  // Unchecking use-objects stamps raster text into the picture at once, and the frame widens the
  // picture.
  Find<QCheckBox>("CheckBoxUseObjects")->click();
  Find<QCheckBox>("CheckBoxAddFrame")->click();
  QTest::mouseClick(Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
  Settle(*window_);
  EXPECT_EQ(window.View().Objects().ObjectsCount(), 0);
  // The frame adds 80 pixels on each side: 400 + 160 = 560 and 300 + 160 = 460.
  EXPECT_EQ(window.StatusPanel(2), "560 x 460");

  const fs::path saved = dir_ / "out.png";
  ASSERT_TRUE(window.SaveAs(QString::fromStdString(saved.string())));
  // A successful save shows the new file's name in panel 0.
  EXPECT_EQ(window.StatusPanel(0), "out.png");
  image::ImageIO reader;
  reader.LoadFromFile(saved.string());
  EXPECT_EQ(reader.Image()->Width(), 560);
  EXPECT_EQ(reader.Image()->Height(), 460);

  // An unknown extension and a folder that does not exist both fail the save.
  EXPECT_FALSE(window.SaveAs(QString::fromStdString((dir_ / "out.xyz").string())));
  EXPECT_FALSE(window.SaveAs(QString::fromStdString((dir_ / "missing" / "out.png").string())));
  // After the failed saves panel 0 still names the last file actually written.
  EXPECT_EQ(window.StatusPanel(0), "out.png") << "a failed save is not shown as saved";
}

TEST_F(WindowTest, ChineseCaptions) {
  Open();
  const std::pair<const char*, const char*> captions[] = {
      {"ButtonAddCopyright", "添加版权"}, {"CheckBoxAddFrame", "给图像加框"},
      {"CheckBoxCopyrightInMargin", "版权信息加在图像下方空白处"},
      {"CheckBoxUseObjects", "使用对象"}, {"CheckBoxAddSoftShadow", "添加软阴影"},
      {"CheckBoxAntialiasText", "平滑文本"}, {"ButtonMerge", "合并"}, {"ButtonSaveAs", "另存为"},
      {"Button3", "关闭"}, {"ButtonAbout", "关于"}, {"ButtonHomePage", "主页"},
      {"SelectRadioGroupItem1", "自动匹配"}, {"SelectRadioGroupItem2", "文本"}};
  // Each button's caption in the default language, found by object name.
  for (const auto& [name, text] : captions) EXPECT_EQ(Find<QAbstractButton>(name)->text(), QString::fromUtf8(text)) << name;
  const std::pair<const char*, const char*> titles[] = {
      {"GroupBox2", "源图片"}, {"GroupBox1", "版权"}, {"GroupBox4", "常规参数"}, {"GroupBox3", "目标参数"},
      {"SelectRadioGroup", "选择"}};
  for (const auto& [name, text] : titles) EXPECT_EQ(Find<QGroupBox>(name)->title(), QString::fromUtf8(text)) << name;
  EXPECT_EQ(Find<QLabel>("Label1")->text(), QString::fromUtf8("文本颜色"));
  EXPECT_EQ(Find<QLabel>("Label2")->text(), QString::fromUtf8("注意:(1)添加版权信息后,可以使用鼠标拖放来改变位置。"));
  EXPECT_EQ(Find<QLabel>("Label3")->text(), QString::fromUtf8("(2)还可以使用鼠标来改变框架和字体大小。"));
  EXPECT_EQ(Find<QPlainTextEdit>("Memo1")->toPlainText(), QString::fromUtf8("添加边框后,图像的高度和宽度增加200像素"));
  EXPECT_EQ(Find<QPushButton>("ButtonSaveAs")->toolTip(),
            QString::fromUtf8("另存前,请确认进行了合并,否则不会保存标记内容."));
  EXPECT_EQ(Find<QAbstractButton>("SelectRadioGroupItem0")->text(), QString::fromUtf8("放大 (100.00%)"));
  // With no picture loaded the title carries no file name.
  EXPECT_EQ(window_->windowTitle(), "Lumastamp");
}

// The stamped text object, with its box in view pixels.
struct StampedText {
  // The handle of the object in the store.
  int hobj;
  QRect viewBox;  // corners at the view positions of (left, top) and (right, bottom)
};

class EditingTest : public WindowTest {
 public:
  // Opens a window, makes it active, loads a 400 x 300 picture and stamps it in the default object
  // mode, giving the one text object and its box.
  StampedText Stamp() {
    MainWindow& window = Open();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));  // keys follow the focus only in the active window
    window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
    Settle(window);
    window.ButtonAddCopyrightClick();
    Settle(window);
    marking::VectorView& view = window.View();
    EXPECT_EQ(view.Objects().ObjectsCount(), 1);
    // The drawing list holds the one object the stamp made, so its front is the notice.
    const int h = view.Objects().DrawingList().front();
    QCoreApplication::processEvents();  // the window settles its size, and the fitted zoom with it
    return {h, ViewBox(h)};
  }
  // The object's picture corners mapped to view pixels with the current zoom and scroll; called
  // again after every change, since the box moves with the object.
  QRect ViewBox(int hobj) {
    marking::VectorView& view = window_->View();
    const marking::ObjectRecord* r = view.Objects().Find(hobj);
    return QRect(QPoint(view.PictureToViewX(r->left), view.PictureToViewY(r->top)),
                 QPoint(view.PictureToViewX(r->right), view.PictureToViewY(r->bottom)));
  }
  QWidget* Viewport() { return Find<PictureWidget>("PictureView")->viewport(); }
  // Press, a move halfway, a move to the end, release: the widget sees motion between the press
  // and the end, not a press and release alone.
  void Drag(QPoint from, QPoint to) {
    QTest::mousePress(Viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(Viewport(), (from + to) / 2);
    QTest::mouseMove(Viewport(), to);
    QTest::mouseRelease(Viewport(), Qt::LeftButton, {}, to);
  }
  // Dereferences the store's lookup, so callers pass only handles that still exist.
  marking::ObjectRecord& Record(int hobj) { return *window_->View().Objects().Find(hobj); }
  // Rows of the picture that differ from before_.
  int ChangedRows() {
    const image::ImageBuffer& now = window_->View().Picture();
    int changed = 0;
    // Rows are compared only up to the shorter height, as far as both pictures reach, using
    // before_'s row size.
    for (int y = 0; y < std::min(before_.Height(), now.Height()); ++y)
      changed += std::memcmp(before_.Scanline(y), now.Scanline(y), std::size_t(before_.RowSize())) != 0;
    return changed;
  }
  image::ImageBuffer before_;
};

TEST_F(EditingTest, DragMovesAndGripResizesTheStampedText) {
  const StampedText text = Stamp();
  const double zoom = window_->View().Zoom();
  const marking::ObjectRecord before = Record(text.hobj);
  // The drag moves the box by view pixels; the record moves by those pixels divided by the zoom
  // and truncated toward zero, so at zoom 0.5 a -40 drag gives -80, and at zoom 1.5 it gives -26.
  Drag(text.viewBox.center(), text.viewBox.center() + QPoint(-40, -30));
  const marking::ObjectRecord& moved = Record(text.hobj);
  EXPECT_EQ(moved.left, before.left + int(std::trunc(-40 / zoom)));
  EXPECT_EQ(moved.top, before.top + int(std::trunc(-30 / zoom)));
  // A move keeps the size.
  EXPECT_EQ(moved.Width(), before.Width());
  EXPECT_TRUE(window_->View().Objects().IsSelected(text.hobj));

  // The box is taken again after the move, so the grip is pressed where the corner now is.
  const QRect box = ViewBox(text.hobj);
  const marking::ObjectRecord start = Record(text.hobj);
  // A drag from the bottom-right grip changes only the right and bottom edges, by the same
  // truncated conversion.
  Drag(box.bottomRight(), box.bottomRight() + QPoint(20, 10));
  const marking::ObjectRecord& resized = Record(text.hobj);
  EXPECT_EQ(resized.left, start.left);
  EXPECT_EQ(resized.top, start.top);
  EXPECT_EQ(resized.right, start.right + int(std::trunc(20 / zoom)));
  EXPECT_EQ(resized.bottom, start.bottom + int(std::trunc(10 / zoom)));
  EXPECT_TRUE(Enabled("ButtonMerge"));
}

TEST_F(EditingTest, CursorShowsWhatAPressWouldDo) {
  const StampedText text = Stamp();
  // A click first selects the notice, so its grips exist for the cursor checks.
  QTest::mouseClick(Viewport(), Qt::LeftButton, {}, text.viewBox.center());
  const struct {
    QPoint at;
    Qt::CursorShape shape;
  } cases[] = {{text.viewBox.center(), Qt::SizeAllCursor},
               {text.viewBox.bottomRight(), Qt::SizeFDiagCursor},
               {text.viewBox.topRight(), Qt::SizeBDiagCursor},
               {QPoint(text.viewBox.right(), text.viewBox.center().y()), Qt::SizeHorCursor},
               {QPoint(2, 2), Qt::OpenHandCursor}};  // the text mode's own cursor
  for (const auto& c : cases) {
    QTest::mouseMove(Viewport(), c.at);
    EXPECT_EQ(Viewport()->cursor().shape(), c.shape) << c.at.x() << "," << c.at.y();
  }
  // In zoom mode the cursor is a bitmap magnifier everywhere, even over the notice.
  Find<QAbstractButton>("SelectRadioGroupItem0")->click();  // zoom mode: the magnifier everywhere
  QTest::mouseMove(Viewport(), text.viewBox.center());
  EXPECT_EQ(Viewport()->cursor().shape(), Qt::BitmapCursor);
  // The bitmap cursor has an image of its own, not an empty pixmap.
  EXPECT_FALSE(Viewport()->cursor().pixmap().isNull());
}

TEST_F(EditingTest, InPlaceEditorKeepsEscapeAndDeleteFromTheWindow) {
  const StampedText text = Stamp();
  const std::string original = Record(text.hobj).text.value_or("");
  QLineEdit* editor = Find<PictureWidget>("PictureView")->TextEditor();

  // A double-click on the notice opens the in-place editor with the notice's text and gives it
  // focus.
  QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, text.viewBox.center());
  ASSERT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->text().toStdString(), original);
  EXPECT_TRUE(editor->hasFocus());
  // The notice's colour on the view's background (button face, a system
  // colour the platform resolves), as the notice is drawn.
  EXPECT_EQ(editor->palette().color(QPalette::Base), QColor(240, 240, 240));
  EXPECT_EQ(editor->palette().color(QPalette::Text), QColor(255, 255, 0));
  editor->setCursorPosition(0);
  QTest::keyClick(editor, Qt::Key_Delete);  // erases a letter, not the object
  QTest::keyClicks(editor, "Z");
  // The object survives the Delete and the typing; only the editor's text changed.
  EXPECT_EQ(window_->View().Objects().ObjectsCount(), 1);
  QTest::keyClick(editor, Qt::Key_Escape);  // gives the text back, keeps the window
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(editor->isVisible());
  // Escape drops the edit: the object keeps its text from before the double-click.
  EXPECT_EQ(Record(text.hobj).text, original);

  QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, text.viewBox.center());
  ASSERT_TRUE(editor->isVisible());
  editor->selectAll();
  QTest::keyClicks(editor, "Lumastamp 2026");
  // Return commits the typed text to the object and closes the editor.
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(Record(text.hobj).text, "Lumastamp 2026");

  // Outside the editor the keys are the window's again: Delete removes the
  // selected text object.
  QTest::keyClick(Find<PictureWidget>("PictureView"), Qt::Key_Delete);
  // With the editor closed and the view focused, Delete removes the selected notice.
  EXPECT_EQ(window_->View().Objects().ObjectsCount(), 0);
}

TEST_F(EditingTest, EveryCommandFinishesTheTextBeingTyped) {
  struct Case {
    const char* name;
    std::function<void(EditingTest&)> act;
    std::function<void(EditingTest&, int hobj)> check;
  };
  // Merge, stamping, saving and Tab each end the editing before they act; the checks show the
  // typed text was kept.
  const Case cases[] = {
      {"Merge", [](EditingTest& t) { QTest::mouseClick(t.Find<QPushButton>("ButtonMerge"), Qt::LeftButton); },
       [](EditingTest& t, int) {
         EXPECT_EQ(t.window_->View().Objects().ObjectsCount(), 0);
         // The merge draws the typed text into the picture, so rows differ from the copy taken
         // before typing.
         EXPECT_GT(t.ChangedRows(), 0) << "the notice is drawn, not lost as an outline";
       }},
      {"Add Copyright",
       [](EditingTest& t) {
         QTest::mouseClick(t.Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
         Settle(*t.window_);
       },
       [](EditingTest& t, int hobj) { EXPECT_EQ(t.Record(hobj).text, "Edited 2026"); }},
      {"Save As",
       [](EditingTest& t) { EXPECT_TRUE(t.window_->SaveAs(QString::fromStdString((t.dir_ / "out.png").string()))); },
       [](EditingTest& t, int hobj) { EXPECT_EQ(t.Record(hobj).text, "Edited 2026"); }},
      {"Tab", [](EditingTest& t) { QTest::keyClick(t.Find<PictureWidget>("PictureView")->TextEditor(), Qt::Key_Tab); },
       [](EditingTest& t, int hobj) {
         EXPECT_EQ(t.Record(hobj).text, "Edited 2026");
         EXPECT_FALSE(t.Find<PictureWidget>("PictureView")->TextEditor()->hasFocus());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StampedText text = Stamp();
    // The snapshot is taken before the editor opens, as ChangedRows compares against it.
    before_.Assign(window_->View().Picture());
    QLineEdit* editor = Find<PictureWidget>("PictureView")->TextEditor();
    QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, text.viewBox.center());
    ASSERT_TRUE(editor->isVisible());
    editor->selectAll();
    QTest::keyClicks(editor, "Edited 2026");
    c.act(*this);
    // Whatever the command, the view's editor has stopped editing and its widget is hidden.
    EXPECT_FALSE(window_->View().Editor().Editing());
    EXPECT_FALSE(editor->isVisible());
    c.check(*this, text.hobj);
    EXPECT_TRUE(window_->isVisible());
  }
}

TEST_F(WindowTest, StampedTextTakesTheMouseFromEveryViewMode) {
  // Modes 0, 1 and 2 are the zoom, auto-fit and text buttons; a press on the notice must take the
  // mouse in each of them.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    MainWindow& window = Open();
    window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
    Settle(window);
    Find<QAbstractButton>(("SelectRadioGroupItem" + std::to_string(mode)).c_str())->click();
    QTest::mouseClick(Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
    Settle(*window_);
    QCoreApplication::processEvents();
    marking::VectorView& view = window.View();
    const int hobj = view.Objects().DrawingList().front();
    const marking::ObjectRecord before = *view.Objects().Find(hobj);
    const double zoom = view.Zoom();
    QWidget* viewport = Find<PictureWidget>("PictureView")->viewport();
    // The box's centre in view pixels, from its corners as the view maps them.
    const QPoint centre((view.PictureToViewX(before.left) + view.PictureToViewX(before.right)) / 2,
                        (view.PictureToViewY(before.top) + view.PictureToViewY(before.bottom)) / 2);
    QTest::mousePress(viewport, Qt::LeftButton, {}, centre);
    QTest::mouseMove(viewport, centre + QPoint(-10, -20));
    QTest::mouseMove(viewport, centre + QPoint(-20, -40));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, centre + QPoint(-20, -40));
    // In zoom mode a click would zoom; on the notice it must move the object instead.
    EXPECT_EQ(view.Zoom(), zoom) << "a click on the notice does not zoom";
    EXPECT_TRUE(view.Objects().IsSelected(hobj));
    // The move upward is the view's -40 divided by the zoom and truncated toward zero.
    EXPECT_EQ(view.Objects().Find(hobj)->top, before.top + int(std::trunc(-40 / zoom)));
    // Clearing the objects leaves no floating notice in this window when the next iteration's Open
    // replaces it.
    window.View().Objects().DeleteAllObjects();
  }
}

TEST_F(WindowTest, AnotherPictureStartsWithoutObjects) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("wide.bmp", 900, 600)));
  Settle(window);
  window.ButtonAddCopyrightClick();
  Settle(window);
  ASSERT_EQ(window.View().Objects().ObjectsCount(), 1);
  // The notice is unsaved work, so opening another picture asks; answering Discard lets the new
  // one load.
  window.QuestionRunner = [](QMessageBox&) { return int(QMessageBox::Discard); };
  window.OpenPicture(QString::fromStdString(MakePicture("small.bmp", 120, 90)));
  Settle(window);
  EXPECT_EQ(window.View().Picture().Width(), 120);
  // The new picture starts with no objects and merge disabled.
  EXPECT_EQ(window.View().Objects().ObjectsCount(), 0);
  EXPECT_FALSE(Enabled("ButtonMerge"));
}

TEST_F(EditingTest, CtrlZTakesBackEachStep) {
  struct Case {
    const char* name;
    std::function<void(EditingTest&, const StampedText&)> act;
    // The check runs after one Ctrl+Z.
    std::function<void(EditingTest&, const StampedText&)> check;  // after one Ctrl+Z
  };
  const Case cases[] = {
      {"Add Copyright with a frame",
       [](EditingTest& t, const StampedText&) {
         t.Find<QCheckBox>("CheckBoxAddFrame")->click();
         QTest::mouseClick(t.Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
         Settle(*t.window_);
         // A stamp with the frame widens the 400-pixel picture by 160.
         EXPECT_EQ(t.window_->View().Picture().Width(), 400 + 160);
       },
       [](EditingTest& t, const StampedText&) {
         EXPECT_EQ(t.window_->View().Picture().Width(), 400);
         // Undoing the framed stamp gives back the earlier width and every pixel, and the notice
         // from Stamp stays.
         EXPECT_EQ(t.ChangedRows(), 0);
         EXPECT_EQ(t.window_->View().Objects().ObjectsCount(), 1);
         EXPECT_EQ(t.window_->StatusPanel(2), "400 x 300");
       }},
      {"Merge", [](EditingTest& t, const StampedText&) { QTest::mouseClick(t.Find<QPushButton>("ButtonMerge"), Qt::LeftButton); },
       [](EditingTest& t, const StampedText&) {
         EXPECT_EQ(t.ChangedRows(), 0);
         EXPECT_EQ(t.window_->View().Objects().ObjectsCount(), 1);
         // Undoing a merge brings the object back as an object, and merge is enabled again.
         EXPECT_TRUE(t.Enabled("ButtonMerge"));
       }},
      {"drag", [](EditingTest& t, const StampedText& text) { t.Drag(text.viewBox.center(), text.viewBox.center() + QPoint(-50, -50)); },
       [](EditingTest& t, const StampedText& text) { EXPECT_EQ(t.ViewBox(text.hobj), text.viewBox); }},
      {"Delete",
       [](EditingTest& t, const StampedText& text) {
         QTest::mouseClick(t.Viewport(), Qt::LeftButton, {}, text.viewBox.center());
         QTest::keyClick(t.Find<PictureWidget>("PictureView"), Qt::Key_Delete);
         EXPECT_EQ(t.window_->View().Objects().ObjectsCount(), 0);
       },
       [](EditingTest& t, const StampedText&) { EXPECT_EQ(t.window_->View().Objects().ObjectsCount(), 1); }},
      {"text typed in place",
       [](EditingTest& t, const StampedText& text) {
         QTest::mouseDClick(t.Viewport(), Qt::LeftButton, {}, text.viewBox.center());
         QLineEdit* editor = t.Find<PictureWidget>("PictureView")->TextEditor();
         editor->selectAll();
         QTest::keyClicks(editor, "Typed");
         QTest::keyClick(editor, Qt::Key_Return);
         EXPECT_EQ(t.Record(text.hobj).text, "Typed");
       },
       [](EditingTest& t, const StampedText& text) { EXPECT_NE(t.Record(text.hobj).text, "Typed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StampedText text = Stamp();
    before_.Assign(window_->View().Picture());
    c.act(*this, text);
    // The view takes the focus before the key, so the shortcut reaches the window from the view.
    Find<PictureWidget>("PictureView")->setFocus();
    QTest::keyClick(window_.get(), Qt::Key_Z, Qt::ControlModifier);
    c.check(*this, text);
  }
  // Back past the stamp itself, then nothing more to take back.
  ASSERT_TRUE(window_->Undo());
  EXPECT_EQ(window_->View().Objects().ObjectsCount(), 0);
  EXPECT_FALSE(window_->HasUnsavedWork());
  EXPECT_FALSE(window_->Undo());
}

TEST_F(WindowTest, UnsavedWorkIsNotDroppedWithoutAsking) {
  struct Case {
    const char* trigger;
    QMessageBox::StandardButton answer;
    bool dropped;  // the stamped picture is gone afterwards
  };
  // Each way to drop the work (Escape, the close button, another picture, the same picture again)
  // with the answers that keep or drop it; Save keeps the stamped picture in a file and goes on.
  const Case cases[] = {
      {"Escape", QMessageBox::Cancel, false},   {"Escape", QMessageBox::Discard, true},
      {"close", QMessageBox::Cancel, false},    {"close", QMessageBox::Save, true},
      {"another", QMessageBox::Cancel, false},  {"another", QMessageBox::Discard, true},
      {"another", QMessageBox::Save, true},     {"same again", QMessageBox::Discard, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + " answered " + std::to_string(int(c.answer)));
    MainWindow& window = Open();
    const std::string first = MakePicture("first.bmp", 400, 300);
    const std::string other = MakePicture("other.bmp", 200, 100);
    window.ShowFolder(QString::fromStdString(dir_.string()));
    Settle(window);
    auto* list = Find<QListView>("FileListBox1");
    // Both pictures must be listed before their rows can be clicked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 2; }, 5000));
    // The model index of a file, used for clicking its row and for checking the list's selection.
    const auto item = [&](const std::string& path) {
      auto* model = qobject_cast<QFileSystemModel*>(list->model());
      return model->index(QString::fromStdString(path));
    };
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item(first)).center());
    Settle(window);
    ASSERT_EQ(window.CurrentFileName().toStdString(), first);
    Find<QCheckBox>("CheckBoxUseObjects")->click();  // raster: the picture itself changes
    window.ButtonAddCopyrightClick();
    Settle(window);
    ASSERT_TRUE(window.HasUnsavedWork());
    int asked = 0;
    // Every case must ask exactly once; the Discard button's label is checked on each question.
    window.QuestionRunner = [&](QMessageBox& question) {
      ++asked;
      EXPECT_EQ(question.button(QMessageBox::Discard)->text(), QString::fromUtf8("不保存"));
      return int(c.answer);
    };
    const fs::path saved = dir_ / "saved.png";
    // The save-parameters dialog is accepted at once, without being shown.
    window.SaveParamsRunner = [](SaveParamsDialog& dialog) {
      dialog.accept();
      return dialog.result();
    };
    // The name has no extension and entry 5 is chosen; the Save checks below read saved.png, so
    // that entry gives the PNG extension.
    window.SaveNameRunner = [&](QString& name, int& entry) {
      name = QString::fromStdString((dir_ / "saved").string());
      entry = 5;
      return true;
    };
    image::ImageBuffer stamped;
    // The stamped picture, kept to compare with what is saved and with what stays shown.
    stamped.Assign(window.View().Picture());

    const std::string trigger = c.trigger;
    if (trigger == "Escape") {
      Find<PictureWidget>("PictureView")->setFocus();
      QTest::keyClick(Find<PictureWidget>("PictureView"), Qt::Key_Escape);
    } else if (trigger == "close") {
      QTest::mouseClick(Find<QPushButton>("Button3"), Qt::LeftButton);
    } else if (trigger == "another") {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item(other)).center());
    } else {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item(first)).center());
    }
    Settle(window);
    // Exactly one question per trigger, whatever the answer.
    EXPECT_EQ(asked, 1);
    if (c.answer == QMessageBox::Save) {
      image::ImageIO reader;
      reader.LoadFromFile(saved.string());
      // A row 50 from the bottom, in the band where the notice was drawn, must be the same in the
      // saved file.
      ASSERT_EQ(reader.Image()->Height(), stamped.Height());
      EXPECT_EQ(std::memcmp(reader.Image()->Scanline(stamped.Height() - 50), stamped.Scanline(stamped.Height() - 50),
                            std::size_t(stamped.RowSize())),
                0)
          << "the stamped picture is what was saved";
    }
    // For the closing triggers, dropping means the window closed; Cancel keeps it open.
    const bool closing = trigger == "Escape" || trigger == "close";
    if (closing) {
      EXPECT_EQ(window.isVisible(), !c.dropped);
    } else {
      // Width and row 250 of the stamped picture tell whether the stamp is still shown.
      const bool stillStamped =
          window.View().Picture().Width() == stamped.Width() &&
          std::memcmp(window.View().Picture().Scanline(250), stamped.Scanline(250), std::size_t(stamped.RowSize())) == 0;
      EXPECT_EQ(stillStamped, !c.dropped);
      // Only dropping on another picture shows the other one; Cancel keeps the first, and the same
      // picture again reloads the first.
      const std::string shown = c.dropped && trigger == "another" ? other : first;
      EXPECT_EQ(window.CurrentFileName().toStdString(), shown);
      // A shown width of 200 means the other picture was loaded, so the loaded file agrees with
      // the name reported.
      EXPECT_EQ(fs::path(window.View().Picture().Width() == 200 ? other : first), fs::path(shown));
      QCoreApplication::processEvents();
      // The list's current row and selection follow the picture loaded, even when Cancel kept the
      // old one.
      EXPECT_EQ(list->currentIndex(), item(shown)) << "the list shows the picture loaded";
      EXPECT_TRUE(list->selectionModel()->isSelected(item(shown)));
    }
    // Discard lets the window's destruction go without a question that would fail the test.
    window.QuestionRunner = [](QMessageBox&) { return int(QMessageBox::Discard); };
    window_.reset();
    // Removing the saved file means each Save case reads only its own file.
    fs::remove(saved);
  }
}

TEST_F(WindowTest, NothingToLoseAsksNothing) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
  Settle(window);
  // A picture just opened holds nothing unsaved.
  EXPECT_FALSE(window.HasUnsavedWork());
  Find<QCheckBox>("CheckBoxUseObjects")->click();
  window.ButtonAddCopyrightClick();
  Settle(window);
  EXPECT_TRUE(window.HasUnsavedWork());
  ASSERT_TRUE(window.SaveAs(QString::fromStdString((dir_ / "out.bmp").string())));
  // Saving the raster stamp clears the unsaved state.
  EXPECT_FALSE(window.HasUnsavedWork());
  Find<QCheckBox>("CheckBoxUseObjects")->click();
  window.ButtonAddCopyrightClick();  // a floating notice is not in any file
  Settle(window);
  ASSERT_TRUE(window.SaveAs(QString::fromStdString((dir_ / "out2.bmp").string())));
  // The save wrote only the picture, so the floating notice still counts as unsaved.
  EXPECT_TRUE(window.HasUnsavedWork());
  window.ButtonMergeClick();
  // After a merge the notice is in the picture, and saving it leaves nothing to lose.
  ASSERT_TRUE(window.SaveAs(QString::fromStdString((dir_ / "out3.bmp").string())));
  window.close();  // the default runner fails the test if it is asked
  EXPECT_FALSE(window.isVisible());
}

TEST_F(WindowTest, FallbackTextIsWrittenBackIntoTheBox) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 600, 300)));
  Settle(window);
  QLineEdit* edit = Find<QLineEdit>("CopyrightEdit");
  edit->clear();
  QTest::mouseClick(Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
  Settle(*window_);
  // An empty box takes the object mode's fallback text, and that text is written back into the
  // box.
  EXPECT_EQ(edit->text().toStdString(), stamping::kObjectFallbackText);
  marking::ObjectStore& objects = window.View().Objects();
  const int hobj = objects.DrawingList().front();
  objects.SelectObject(hobj);
  auto* colors = Find<QComboBox>("ColorBoxTextColor");
  // Colour and shadow changes reach the selected notice, as the stamping tests' ApplyTextSettings
  // does.
  colors->setCurrentIndex(colors->findText("Red"));
  QTest::mouseClick(Find<QCheckBox>("CheckBoxAddSoftShadow"), Qt::LeftButton);
  // Changing the settings keeps the notice's fallback text rather than the box's former empty
  // text.
  EXPECT_EQ(objects.Find(hobj)->text, stamping::kObjectFallbackText) << "a colour change keeps the notice's text";
  window.QuestionRunner = [](QMessageBox&) { return int(QMessageBox::Discard); };
  window.close();
  // Closing saves the fallback text from the box into the settings under the plain key.
  EXPECT_NE(ReadBytes(settings_).find("Copyright=Copyright \xA9 2010, Orvanta"), std::string::npos) << ReadBytes(settings_);
}

TEST_F(WindowTest, BrowserStartsAtHomeAndFollowsAPictureOpenedElsewhere) {
  MainWindow& window = Open();
  auto* tree = Find<QTreeView>("ShellTreeView1");
  auto* list = Find<QListView>("FileListBox1");
  const auto path = [](QAbstractItemView* view, const QModelIndex& index) {
    return view->model()->data(index, QFileSystemModel::FilePathRole).toString();
  };
  // The folder tree and the file list both start at the user's home folder.
  EXPECT_EQ(path(tree, tree->currentIndex()), QDir::homePath());
  EXPECT_EQ(path(list, list->rootIndex()), QDir::homePath()) << "not the file system's root";

  const fs::path folder = dir_ / "shots";
  fs::create_directories(folder);
  image::ImageBuffer picture(40, 30, image::pf24RGB);
  picture.Fill(platform::MakeColor(1, 2, 3));
  image::ImageIO io(&picture);
  io.SaveToFile((folder / "given.bmp").string());
  window.OpenPicture(QString::fromStdString((folder / "given.bmp").string()));  // as from the command line
  Settle(window);
  // Opening a picture from elsewhere moves the tree and the list to its folder.
  EXPECT_EQ(path(tree, tree->currentIndex()).toStdString(), folder.string());
  EXPECT_EQ(path(list, list->rootIndex()).toStdString(), folder.string());
  // Kept in view while the folders on the way are read and sorted.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // Events are processed inside the check, so the tree can expand and scroll while it is
        // checked.
        QCoreApplication::processEvents();
        return tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex()));
      },
      3000));
  // After 300 ms more the row is still in view: later reading and sorting must not scroll it away.
  QTest::qWait(300);
  EXPECT_TRUE(tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex())));
  // The list's current row reaches the opened file asynchronously, once the folder is listed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->currentIndex().isValid(); }, 5000));
  EXPECT_EQ(path(list, list->currentIndex()).toStdString(), (folder / "given.bmp").string());

  // A folder is no picture: choosing one leaves the picture and its name.
  window.OpenPicture(QString::fromStdString(dir_.string()));
  Settle(window);
  // Opening a folder fails as a picture load: the name and the 40-pixel picture stay.
  EXPECT_EQ(window.CurrentFileName().toStdString(), (folder / "given.bmp").string());
  EXPECT_EQ(window.View().Picture().Width(), 40);
}

TEST_F(WindowTest, NoticeBoxIsAsWideAsItsTextAndCutsAreReported) {
  struct Case {
    int width;
    const char* text;
    bool cut;  // the text cannot fit even up to the picture's edge
  };
  // A notice wider than the 80-pixel margins leave, which was cut there.
  for (const Case c : {Case{451, "Copyright 2026 Orvanta Studios", false}, Case{200, "Copyright 2026 Orvanta Studios", true}}) {
    SCOPED_TRACE(c.width);
    MainWindow& window = Open();
    window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", c.width, 300)));
    Settle(window);
    Find<QLineEdit>("CopyrightEdit")->setText(QString::fromUtf8(c.text));
    window.ButtonAddCopyrightClick();
    Settle(window);
    const marking::ObjectRecord& box = *window.View().Objects().Find(window.View().Objects().DrawingList().front());
    // A font height of zero means the box's own height is used, so the text is measured as the
    // object would draw it.
    const int height = box.font->height != 0 ? box.font->height : box.bottom - box.top;
    platform::TextExtent extent;
    ASSERT_TRUE(platform::MeasureText(marking::FontRequestFor(*box.font, height), *box.text, extent));
    // The measured text is wider than the space between the margins in both cases.
    EXPECT_GT(extent.width, c.width - 160) << "the old box would have cut it";
    // The box stops at the last column, width - 1.
    EXPECT_LE(box.right, c.width - 1);
    // The box is at least as wide as the text exactly when nothing is cut.
    EXPECT_EQ(box.right - box.left >= extent.width, !c.cut) << extent.width;
    // Only a cut notice is reported in the status bar.
    EXPECT_EQ(window.statusBar()->currentMessage().contains("cut"), c.cut) << window.statusBar()->currentMessage().toStdString();
    // Clearing the objects and answering Discard let the next Open replace this window without
    // failing the test.
    window.View().Objects().DeleteAllObjects();
    window.QuestionRunner = [](QMessageBox&) { return int(QMessageBox::Discard); };
  }
}

TEST_F(WindowTest, SmoothTextOffMergesHardEdgedText) {
  for (const bool smooth : {true, false}) {
    SCOPED_TRACE(smooth);
    MainWindow& window = Open();
    window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 600, 300)));
    Settle(window);
    // With no shadow, the only colours left are the picture's, the text's, and, when smoothed, the
    // blends between them.
    Find<QCheckBox>("CheckBoxAddSoftShadow")->setChecked(false);
    Find<QCheckBox>("CheckBoxAntialiasText")->setChecked(smooth);
    window.ButtonAddCopyrightClick();
    Settle(window);
    window.ButtonMergeClick();
    std::set<std::uint32_t> colours;
    const image::ImageBuffer& p = window.View().Picture();
    for (int y = 0; y < p.Height(); ++y)
      for (int x = 0; x < p.Width(); ++x) {
        const std::uint8_t* px = p.Scanline(y) + 3 * x;
        // The three bytes of each pixel packed into one key, so each colour is counted once.
        colours.insert(std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16);
      }
    if (smooth) EXPECT_GT(colours.size(), 2u);
    else EXPECT_EQ(colours.size(), 2u) << "only the picture's colour and the text's";
    window.QuestionRunner = [](QMessageBox&) { return int(QMessageBox::Discard); };
  }
}

TEST_F(WindowTest, WheelTouchpadZoomClickAndDragScroll) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("big.bmp", 3000, 2000)));
  Settle(window);
  auto* view = Find<PictureWidget>("PictureView");
  QWidget* viewport = view->viewport();
  Find<QAbstractButton>("SelectRadioGroupItem0")->click();
  // At 100% the 3000 x 2000 picture is larger than the view, so both scroll bars can move.
  view->SetZoomPercent(100);
  QCoreApplication::processEvents();
  QScrollBar* vertical = view->verticalScrollBar();
  QScrollBar* horizontal = view->horizontalScrollBar();
  // A wheel event at (50, 50) with a pixel delta and an angle delta; angle deltas are in eighths
  // of a degree, 120 being one usual notch.
  const auto wheel = [&](QPoint pixels, QPoint angle) {
    QWheelEvent event(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), pixels, angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
  };
  // One notch scrolls 15% of the viewport's height, at least one pixel.
  const int notch = std::max(1, int(viewport->height() * 0.15));

  vertical->setValue(500);
  // Eight parts of -15 add up to -120, one notch downward, so the value grows by one notch, within
  // a pixel of rounding.
  for (int part = 0; part < 8; ++part) wheel({}, {0, -15});  // a smooth wheel: eight parts of one notch
  EXPECT_NEAR(vertical->value(), 500 + notch, 1);
  vertical->setValue(500);
  // When an event carries pixels they are used as they are: 40 pixels, not a notch.
  wheel({0, -40}, {0, -120});  // a touchpad: its pixels
  EXPECT_EQ(vertical->value(), 540);

  // A click zooms about the clicked point.
  marking::VectorView& model = window.View();
  const QPoint at(viewport->width() / 3, viewport->height() / 4);
  // The picture point under the clicked place, from its scroll offset and the zoom.
  const double pictureX = (at.x() + model.Mapping().scrollX) / model.Zoom();
  const double pictureY = (at.y() + model.Mapping().scrollY) / model.Zoom();
  QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
  // A click in zoom mode at 100% zooms to 200%.
  EXPECT_DOUBLE_EQ(model.Zoom(), 2.0);
  // The same picture point stays under the click within a pixel.
  EXPECT_NEAR((at.x() + model.Mapping().scrollX) / model.Zoom(), pictureX, 1.0);
  EXPECT_NEAR((at.y() + model.Mapping().scrollY) / model.Zoom(), pictureY, 1.0);

  // A drag scrolls and does not zoom.
  const QPoint start(horizontal->value(), vertical->value());
  QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(200, 200));
  QTest::mouseMove(viewport, QPoint(180, 190));
  QTest::mouseMove(viewport, QPoint(150, 170));
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(150, 170));
  EXPECT_DOUBLE_EQ(model.Zoom(), 2.0);
  // Dragging 50 pixels left and 30 up scrolls right and down by the same amounts, and the zoom
  // stays.
  EXPECT_EQ(horizontal->value(), start.x() + 50);
  EXPECT_EQ(vertical->value(), start.y() + 30);
}

TEST_F(WindowTest, FailedSettingsWriteIsShownToTheUser) {
  // A file where the settings' folder should be: nothing can be written.
  std::ofstream(dir_ / "blocked") << "x";
  // The settings file's folder would be a regular file, so the file cannot be created.
  settings_ = (dir_ / "blocked" / "lumastamp.ini").string();
  MainWindow& window = Open();
  window.close();
  EXPECT_FALSE(window.isVisible());
  // The error box is a named child of the window, still shown after the window has closed.
  auto* box = window.findChild<QMessageBox*>("ErrorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible()) << "the message outlives the closed window";
  // The message names the full path that could not be written.
  EXPECT_EQ(box->text().toStdString(), "Unable to write to " + settings_);
}

// The window and the About box show the icon the package installs: the
// same files, built in.
TEST_F(WindowTest, IconIsThePackagedOne) {
  const QIcon icon = Open().windowIcon();
  ASSERT_FALSE(icon.isNull());
  // Both images go to one common format, so the comparison is of pixels, not of how each was
  // stored.
  const auto pixels = [](const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32_Premultiplied); };
  for (const int size : {16, 32, 256}) {
    SCOPED_TRACE(size);
    // The packaged icon of each size, read from the source tree's data folder.
    const QImage packaged(QString(LUMASTAMP_SOURCE_DIR "/data/icons/lumastamp-%1.png").arg(size));
    ASSERT_FALSE(packaged.isNull());
    // The built-in icon file of each size has the same pixels as the packaged one, and the
    // window's icon renders to them as well.
    EXPECT_EQ(pixels(QImage(ProgramIconFile(size))), pixels(packaged)) << "built from the installed file";
    EXPECT_EQ(pixels(icon.pixmap(size, size).toImage()), pixels(packaged));
  }
  AboutBox box(window_.get());
  // The About box shows the 32-pixel icon.
  EXPECT_EQ(pixels(box.findChild<QLabel*>("Image1")->pixmap().toImage()),
            pixels(QImage(LUMASTAMP_SOURCE_DIR "/data/icons/lumastamp-32.png")));
}

TEST(ProgramLookTest, QtsOwnTextsInChinese) {
  // Without Qt's own translation file the test is skipped instead of failing.
  if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm"))
    GTEST_SKIP() << "Qt's Chinese texts are not installed (qt6-translations-l10n)";
  ASSERT_TRUE(InstallQtChineseTexts(*qApp));
  QMessageBox question(QMessageBox::Question, "t", "t", QMessageBox::Save | QMessageBox::Cancel);
  // After installing the translation, Qt's own button texts come in Chinese.
  EXPECT_EQ(question.button(QMessageBox::Cancel)->text(), QString::fromUtf8("取消"));
  // The translators are removed again, so later tests see the default texts.
  for (QTranslator* translator : qApp->findChildren<QTranslator*>()) QCoreApplication::removeTranslator(translator);
}

TEST_F(WindowTest, EnglishInterfaceOnRequest) {
  // With no settings file the interface language is the default.
  EXPECT_EQ(InterfaceLanguage(settings_), kChinese);
  std::ofstream(settings_) << "[Copyright Form]\r\nLanguage=en\r\n";
  // A Language line in the settings file chooses the language.
  EXPECT_EQ(InterfaceLanguage(settings_), "en");
  qputenv("LUMASTAMP_LANG", "en_GB");
  // The environment variable overrides the settings file.
  EXPECT_EQ(InterfaceLanguage(settings_), "en_GB");
  qunsetenv("LUMASTAMP_LANG");
  // A language with no translation installs nothing and returns false.
  EXPECT_FALSE(InstallInterfaceLanguage(*qApp, "xx")) << "no such translation: the window stays Chinese";

  ASSERT_TRUE(InstallInterfaceLanguage(*qApp, "en_GB"));
  Open();
  // With English installed, a source string from the window is translated, with its argument
  // filled in.
  EXPECT_EQ(MainWindow::tr("%1 没有回应，仍在等待…").arg("a.jpg"), QString::fromUtf8("a.jpg does not answer; still waiting…"));
  const std::pair<const char*, const char*> captions[] = {
      {"ButtonAddCopyright", "Add Copyright"}, {"ButtonMerge", "Merge"}, {"ButtonSaveAs", "Save As"},
      {"CheckBoxAntialiasText", "Antialias Text"}, {"SelectRadioGroupItem1", "Auto Fit"}, {"Button3", "Close"}};
  for (const auto& [name, text] : captions) EXPECT_EQ(Find<QAbstractButton>(name)->text(), text) << name;
  EXPECT_EQ(Find<QGroupBox>("GroupBox2")->title(), "Source");
  EXPECT_EQ(Find<QAbstractButton>("SelectRadioGroupItem0")->text(), "Zoom (100.00%)");
  AboutBox box(window_.get());
  EXPECT_EQ(box.windowTitle(), "About");
  EXPECT_EQ(box.findChild<QPlainTextEdit*>("Memo2")->toPlainText(), "Add text and frames to a photo");
  // The translators are removed, so later tests start in the default language again.
  for (QTranslator* translator : qApp->findChildren<QTranslator*>()) QCoreApplication::removeTranslator(translator);
}

TEST(AboutBoxTest, SubstitutesVersionAndShowsChineseTexts) {
  EXPECT_EQ(SubstituteVersion("(Ver $V$)", "2.7"), "(Ver 2.7)");
  EXPECT_EQ(SubstituteVersion("no tag", "2.7"), "no tag");
  // The version tag is replaced in either case, and every time it appears.
  EXPECT_EQ(SubstituteVersion("$V$ and $v$", "2.7"), "2.7 and 2.7");
  AboutBox box(nullptr);
  box.show();
  EXPECT_EQ(box.windowTitle(), QString::fromUtf8("关于"));
  EXPECT_EQ(box.findChild<QLabel*>("Label2")->text(), "(Ver 2.7)");
  // Of the two memos, only the second is shown.
  EXPECT_TRUE(box.findChild<QWidget*>("Memo1")->isHidden());
  EXPECT_FALSE(box.findChild<QWidget*>("Memo2")->isHidden());
  EXPECT_TRUE(box.findChild<QLabel*>("RzURLLabel4")->text().contains(kHomePageUrl));
  // The description fits its memo on one line and the memo fits the box.
  auto* memo2 = box.findChild<QPlainTextEdit*>("Memo2");
  const QFontMetrics metrics(memo2->font());
  // The description's width in the memo's font fits the memo's viewport, so it stays on one line.
  EXPECT_LE(metrics.horizontalAdvance(memo2->toPlainText()), memo2->viewport()->width());
  // The memo's right edge lies within the box.
  EXPECT_LE(memo2->geometry().right(), box.width());
}

}  // namespace
}  // namespace lumastamp::window

int main(int argc, char** argv) {
  // The platform is chosen when QApplication is built, so the variable is set before it, and every
  // window test runs without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // The image formats are registered once, before any test runs.
  lumastamp::formats::InitializeFormats();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

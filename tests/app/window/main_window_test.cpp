// The window driven through its real widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/window/about_box.h"
#include "app/window/main_window.h"
#include "app/window/picture_widget.h"
#include "app/window/settings.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "platform/colors.h"

namespace lumastamp::window {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumastamp_window_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_ = (dir_ / "lumastamp.ini").string();
  }
  void TearDown() override {
    window_.reset();
    fs::remove_all(dir_);
  }

  MainWindow& Open() {
    window_ = std::make_unique<MainWindow>(settings_);
    window_->show();
    return *window_;
  }

  std::string MakePicture(const std::string& name, int w, int h) {
    image::ImageBuffer picture(w, h, image::pf24RGB);
    picture.Fill(platform::MakeColor(30, 40, 50));
    image::ImageIO io(&picture);
    const std::string path = (dir_ / name).string();
    io.SaveToFile(path);
    EXPECT_TRUE(io.LastError().empty()) << io.LastError();
    return path;
  }

  template <typename T>
  T* Find(const char* name) {
    T* widget = window_->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  bool Enabled(const char* name) { return Find<QWidget>(name)->isEnabled(); }

  fs::path dir_;
  std::string settings_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, StartsWithDefaultsWithoutSettingsFile) {
  MainWindow& window = Open();
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), QString::fromUtf8(kDefaultCopyright));
  EXPECT_TRUE(window.isMaximized());
  EXPECT_FALSE(Enabled("ButtonAddCopyright"));
  EXPECT_FALSE(Enabled("ButtonSaveAs"));
  EXPECT_FALSE(Enabled("ButtonMerge"));
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxUseObjects")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxCopyrightInMargin")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("CheckBoxAddFrame")->isChecked());
  EXPECT_TRUE(Find<QAbstractButton>("SelectRadioGroupItem1")->isChecked());
  EXPECT_TRUE(Find<QWidget>("ProgressBar")->isHidden());
}

TEST_F(WindowTest, StartsFromSettingsFileAndIgnoresGarbage) {
  {
    std::ofstream ini(settings_, std::ios::binary);
    ini << "[Copyright Form]\r\nLeft=40\r\nTop=50\r\nWidth=700\r\nHeight=500\r\nWindow State=0\r\n"
        << "Copyright=\xB0\xE6\xC8\xA8 \xA9 Test\r\n";
  }
  MainWindow& window = Open();
  EXPECT_FALSE(window.isMaximized());
  EXPECT_EQ(window.geometry(), QRect(40, 50, 700, 500));
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), QString::fromUtf8("版权 © Test"));
  window_.reset();

  {
    std::ofstream ini(settings_, std::ios::binary | std::ios::trunc);
    ini << "[Copyright Form]\r\nLeft=abc\r\nWidth=-5\r\nHeight=99999999999\r\nWindow State=7\r\n\x01\xFF garbage\r\n";
  }
  MainWindow& again = Open();
  EXPECT_TRUE(again.isMaximized());
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), QString::fromUtf8(kDefaultCopyright));
}

TEST_F(WindowTest, PlacementOffEveryScreenIsBroughtBack) {
  std::ofstream(settings_, std::ios::binary) << "[Copyright Form]\r\nLeft=60000\r\nTop=60000\r\nWidth=300\r\n"
                                                "Height=200\r\nWindow State=0\r\n";
  MainWindow& window = Open();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.intersects(window.geometry())) << window.geometry().x();
}

TEST_F(WindowTest, CloseWritesSettingsInGbk) {
  std::ofstream(settings_, std::ios::binary) << "[Other]\r\nKeep=1\r\n[Copyright Form]\r\nWindow State=0\r\n";
  MainWindow& window = Open();
  Find<QLineEdit>("CopyrightEdit")->setText(QString::fromUtf8("版权 © Lumastamp"));
  window.setGeometry(10, 20, 640, 480);
  Find<QWidget>("FileListBox1")->setFocus();
  QTest::keyClick(Find<QWidget>("FileListBox1"), Qt::Key_Escape);  // Escape closes like the close button
  EXPECT_FALSE(window.isVisible());
  const std::string bytes = ReadBytes(settings_);
  EXPECT_NE(bytes.find("Copyright=\xB0\xE6\xC8\xA8 \xA9 Lumastamp"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Left=10"), std::string::npos);
  EXPECT_NE(bytes.find("Width=640"), std::string::npos);
  EXPECT_NE(bytes.find("Window State=0"), std::string::npos);
  EXPECT_NE(bytes.find("Keep=1"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(settings_));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "temporary file left";
}

// The system's defaults are read while the user has no file; closing writes
// the user's own, with the rest of the defaults (a preset) carried over and a
// text GBK cannot hold kept whole.
TEST_F(WindowTest, ReadsTheSystemDefaultsAndWritesTheUsersOwnFile) {
  const std::string system = (dir_ / "etc" / "lumastamp.ini").string();
  const std::string user = (dir_ / "config" / "lumastamp" / "lumastamp.ini").string();
  const std::string defaults = "[Copyright Form]\r\nCopyright=House \xA9\r\nWindow State=0\r\n"
                               "[Stamp Preset web]\r\nEncoding=UTF-8\r\nsaved=1\r\n";
  fs::create_directories(fs::path(system).parent_path());
  std::ofstream(system, std::ios::binary) << defaults;
  window_ = std::make_unique<MainWindow>(platform::SettingsLocation{system, user});
  window_->show();
  QLineEdit* edit = Find<QLineEdit>("CopyrightEdit");
  EXPECT_EQ(edit->text(), QString::fromUtf8("House ©"));
  const QString text = QString::fromUtf8("© שלום Ngọc 📷");
  edit->setText(text);
  window_->close();
  window_.reset();

  EXPECT_EQ(ReadBytes(system), defaults) << "the system's file is never written";
  const std::string bytes = ReadBytes(user);
  EXPECT_NE(bytes.find("Copyright.utf8=" + text.toStdString() + "\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("[Stamp Preset web]\r\nEncoding=UTF-8\r\nsaved=1\r\n"), std::string::npos) << bytes;
  window_ = std::make_unique<MainWindow>(user);
  EXPECT_EQ(Find<QLineEdit>("CopyrightEdit")->text(), text);
}

TEST_F(WindowTest, EscapeAndDeleteBelongToTheTextWhileTyping) {
  MainWindow& window = Open();
  QLineEdit* edit = Find<QLineEdit>("CopyrightEdit");
  edit->setFocus();
  edit->setText("abc");
  edit->setCursorPosition(0);
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(edit->text(), "bc");
}

TEST_F(WindowTest, OpensPictureFromFileList) {
  const std::string path = MakePicture("shot.bmp", 320, 200);
  std::ofstream(dir_ / "notes.txt") << "not in the mask";
  MainWindow& window = Open();
  window.ShowFolder(QString::fromStdString(dir_.string()));
  auto* list = Find<QListView>("FileListBox1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 1; }, 5000));
  list->setCurrentIndex(list->model()->index(0, 0, list->rootIndex()));
  EXPECT_EQ(window.CurrentFileName().toStdString(), path);
  EXPECT_EQ(window.StatusPanel(0), "shot.bmp");
  EXPECT_EQ(window.StatusPanel(2), "320 x 200");
  EXPECT_TRUE(window.windowTitle().startsWith("Lumastamp - "));
  EXPECT_TRUE(Enabled("ButtonAddCopyright"));
  EXPECT_TRUE(Enabled("ButtonSaveAs"));
  EXPECT_TRUE(Find<QAbstractButton>("SelectRadioGroupItem0")->text().startsWith(QString::fromUtf8("放大")));
}

TEST_F(WindowTest, FolderThatDisappearsWhileShown) {
  const fs::path folder = dir_ / "gone";
  fs::create_directories(folder);
  image::ImageBuffer picture(32, 24, image::pf24RGB);
  picture.Fill(platform::MakeColor(1, 2, 3));
  image::ImageIO io(&picture);
  io.SaveToFile((folder / "a.bmp").string());
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("kept.bmp", 64, 48)));
  window.ShowFolder(QString::fromStdString(folder.string()));
  auto* list = Find<QListView>("FileListBox1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 1; }, 5000));
  const QModelIndex stale = list->model()->index(0, 0, list->rootIndex());
  fs::remove_all(folder);

  // The list may still show the file: choosing it names it but loads
  // nothing, and showing the folder again is harmless.
  list->setCurrentIndex(stale);
  window.ShowFolder(QString::fromStdString(folder.string()));
  QTest::qWait(50);
  EXPECT_EQ(window.StatusPanel(0), "a.bmp");
  EXPECT_EQ(window.View().Picture().Width(), 64);
  EXPECT_TRUE(window.isVisible());
}

TEST_F(WindowTest, FailedLoadKeepsPictureAndName) {
  const std::string good = MakePicture("good.bmp", 64, 48);
  const fs::path bad = dir_ / "bad.bmp";
  std::ofstream(bad, std::ios::binary) << "XX not a bitmap at all";
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(good));
  window.OpenPicture(QString::fromStdString(bad.string()));
  EXPECT_EQ(window.CurrentFileName().toStdString(), good);
  EXPECT_EQ(window.StatusPanel(0), "good.bmp");
  EXPECT_EQ(window.View().Picture().Width(), 64);
  EXPECT_TRUE(Enabled("ButtonSaveAs"));
}

TEST_F(WindowTest, EnableRulesFollowPictureObjectsAndUseObjects) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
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
    window.View().Objects().DeleteAllObjects();
    useObjects->setChecked(true);
    window.UpdateButtonStates();
    if (c.stamp) window.ButtonAddCopyrightClick();
    if (c.uncheckObjects) useObjects->click();
    if (c.clickView) QTest::mouseClick(Find<QWidget>("PictureView")->findChildren<QWidget*>().front(), Qt::LeftButton);
    EXPECT_EQ(Enabled("ButtonMerge"), c.mergeEnabled) << c.stamp << c.uncheckObjects << c.clickView;
    EXPECT_TRUE(Enabled("ButtonAddCopyright"));
  }
}

TEST_F(WindowTest, ObjectModeStampsFloatingTextThenMergeDrawsIt) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
  QTest::mouseClick(Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
  EXPECT_EQ(window.View().Objects().ObjectsCount(), 1);
  EXPECT_EQ(window.View().Picture().Height(), 300 + 0) << "margin text floats over the picture";
  EXPECT_TRUE(Find<QAbstractButton>("SelectRadioGroupItem2")->isChecked());
  EXPECT_TRUE(Enabled("ButtonMerge"));
  image::ImageBuffer before;
  before.Assign(window.View().Picture());
  QTest::mouseClick(Find<QPushButton>("ButtonMerge"), Qt::LeftButton);
  EXPECT_EQ(window.View().Objects().ObjectsCount(), 0);
  EXPECT_FALSE(Enabled("ButtonMerge"));
  int changed = 0;
  for (int y = 0; y < before.Height(); ++y)
    changed += std::memcmp(before.Scanline(y), window.View().Picture().Scanline(y), std::size_t(before.RowSize())) != 0;
  EXPECT_GT(changed, 0) << "the merged text is part of the picture";
  EXPECT_TRUE(window.StatusPanel(1).isEmpty());
}

TEST_F(WindowTest, RasterModeWithFrameDrawsAtOnceAndSaves) {
  MainWindow& window = Open();
  window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
  Find<QCheckBox>("CheckBoxUseObjects")->click();
  Find<QCheckBox>("CheckBoxAddFrame")->click();
  QTest::mouseClick(Find<QPushButton>("ButtonAddCopyright"), Qt::LeftButton);
  EXPECT_EQ(window.View().Objects().ObjectsCount(), 0);
  EXPECT_EQ(window.StatusPanel(2), "560 x 460");

  const fs::path saved = dir_ / "out.png";
  ASSERT_TRUE(window.SaveAs(QString::fromStdString(saved.string())));
  EXPECT_EQ(window.StatusPanel(0), "out.png");
  image::ImageIO reader;
  reader.LoadFromFile(saved.string());
  EXPECT_EQ(reader.Image()->Width(), 560);
  EXPECT_EQ(reader.Image()->Height(), 460);

  EXPECT_FALSE(window.SaveAs(QString::fromStdString((dir_ / "out.xyz").string())));
  EXPECT_FALSE(window.SaveAs(QString::fromStdString((dir_ / "missing" / "out.png").string())));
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
  EXPECT_EQ(window_->windowTitle(), "Lumastamp");
}

// The stamped text object, with its box in view pixels.
struct StampedText {
  int hobj;
  QRect viewBox;  // corners at the view positions of (left, top) and (right, bottom)
};

class EditingTest : public WindowTest {
 protected:
  StampedText Stamp() {
    MainWindow& window = Open();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));  // keys follow the focus only in the active window
    window.OpenPicture(QString::fromStdString(MakePicture("p.bmp", 400, 300)));
    window.ButtonAddCopyrightClick();
    marking::VectorView& view = window.View();
    EXPECT_EQ(view.Objects().ObjectsCount(), 1);
    const int h = view.Objects().DrawingList().front();
    QCoreApplication::processEvents();  // the window settles its size, and the fitted zoom with it
    return {h, ViewBox(h)};
  }
  QRect ViewBox(int hobj) {
    marking::VectorView& view = window_->View();
    const marking::ObjectRecord* r = view.Objects().Find(hobj);
    return QRect(QPoint(view.PictureToViewX(r->left), view.PictureToViewY(r->top)),
                 QPoint(view.PictureToViewX(r->right), view.PictureToViewY(r->bottom)));
  }
  QWidget* Viewport() { return Find<PictureWidget>("PictureView")->viewport(); }
  void Drag(QPoint from, QPoint to) {
    QTest::mousePress(Viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(Viewport(), (from + to) / 2);
    QTest::mouseMove(Viewport(), to);
    QTest::mouseRelease(Viewport(), Qt::LeftButton, {}, to);
  }
  marking::ObjectRecord& Record(int hobj) { return *window_->View().Objects().Find(hobj); }
};

TEST_F(EditingTest, DragMovesAndGripResizesTheStampedText) {
  const StampedText text = Stamp();
  const double zoom = window_->View().Zoom();
  const marking::ObjectRecord before = Record(text.hobj);
  Drag(text.viewBox.center(), text.viewBox.center() + QPoint(-40, -30));
  const marking::ObjectRecord& moved = Record(text.hobj);
  EXPECT_EQ(moved.left, before.left + int(std::trunc(-40 / zoom)));
  EXPECT_EQ(moved.top, before.top + int(std::trunc(-30 / zoom)));
  EXPECT_EQ(moved.Width(), before.Width());
  EXPECT_TRUE(window_->View().Objects().IsSelected(text.hobj));

  const QRect box = ViewBox(text.hobj);
  const marking::ObjectRecord start = Record(text.hobj);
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
  Find<QAbstractButton>("SelectRadioGroupItem0")->click();  // zoom mode: the magnifier everywhere
  QTest::mouseMove(Viewport(), text.viewBox.center());
  EXPECT_EQ(Viewport()->cursor().shape(), Qt::BitmapCursor);
  EXPECT_FALSE(Viewport()->cursor().pixmap().isNull());
}

TEST_F(EditingTest, InPlaceEditorKeepsEscapeAndDeleteFromTheWindow) {
  const StampedText text = Stamp();
  const std::string original = Record(text.hobj).text.value_or("");
  QLineEdit* editor = Find<PictureWidget>("PictureView")->TextEditor();

  QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, text.viewBox.center());
  ASSERT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->text().toStdString(), original);
  EXPECT_TRUE(editor->hasFocus());
  editor->setCursorPosition(0);
  QTest::keyClick(editor, Qt::Key_Delete);  // erases a letter, not the object
  QTest::keyClicks(editor, "Z");
  EXPECT_EQ(window_->View().Objects().ObjectsCount(), 1);
  QTest::keyClick(editor, Qt::Key_Escape);  // gives the text back, keeps the window
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(Record(text.hobj).text, original);

  QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, text.viewBox.center());
  ASSERT_TRUE(editor->isVisible());
  editor->selectAll();
  QTest::keyClicks(editor, "Lumastamp 2026");
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(Record(text.hobj).text, "Lumastamp 2026");

  // Outside the editor the keys are the window's again: Delete removes the
  // selected text object.
  QTest::keyClick(Find<PictureWidget>("PictureView"), Qt::Key_Delete);
  EXPECT_EQ(window_->View().Objects().ObjectsCount(), 0);
}

TEST(AboutBoxTest, SubstitutesVersionAndShowsChineseTexts) {
  EXPECT_EQ(SubstituteVersion("(Ver $V$)", "2.7"), "(Ver 2.7)");
  EXPECT_EQ(SubstituteVersion("no tag", "2.7"), "no tag");
  EXPECT_EQ(SubstituteVersion("$V$ and $v$", "2.7"), "2.7 and 2.7");
  AboutBox box(nullptr);
  box.show();
  EXPECT_EQ(box.windowTitle(), QString::fromUtf8("关于"));
  EXPECT_EQ(box.findChild<QLabel*>("Label2")->text(), "(Ver 2.7)");
  EXPECT_TRUE(box.findChild<QWidget*>("Memo1")->isHidden());
  EXPECT_FALSE(box.findChild<QWidget*>("Memo2")->isHidden());
  EXPECT_TRUE(box.findChild<QLabel*>("RzURLLabel4")->text().contains(kHomePageUrl));
}

}  // namespace
}  // namespace lumastamp::window

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  lumastamp::formats::InitializeFormats();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "app/window/main_window.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <array>

#include "app/window/about_box.h"
#include "app/window/busy_cursor.h"
#include "app/window/picture_widget.h"
#include "app/window/program_look.h"
#include "app/window/settings.h"
#include "app/window/zoom_cursors.h"
#include "image/image_io.h"
#include "platform/colors.h"

namespace lumastamp::window {

namespace {

constexpr int kDesignWidth = 896;
constexpr int kDesignHeight = 696;
constexpr int kLeftColumnWidth = 433;
constexpr int kFolderTreeWidth = 236;
constexpr int kCopyrightBoxHeight = 272;
constexpr int kCompactMargin = 4;
constexpr int kSplitterHandle = 6;
constexpr int kProgressHeight = 17;
constexpr int kBottomPanelHeight = 43;
constexpr int kObjectHitDistance = 32;
constexpr int kErrorShownMs = 10000;
// A file system that has not answered after this long is said to be slow.
constexpr int kSlowFileSystemMs = 2000;
// Object snapshots are small; pictures kept for undo are bounded by bytes.
constexpr int kObjectUndoSteps = 100;
constexpr std::int64_t kPictureUndoBytes = std::int64_t(512) << 20;
constexpr std::array<int, 6> kStatusWidths = {200, 150, 150, 100, 100, 50};
constexpr const char* kFileMask =
    "*.tif;*.gif;*.jpg;*.jpeg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.dcm;*.wmf;*.emf;*.jp2;*.webp;*.avif;*.heic;*.heif;"
    "*.dng;*.nef;*.nrw;*.cr2;*.cr3;*.crw;*.arw;*.srf;*.sr2;*.orf;*.rw2;*.raf;*.pef;*.srw;*.raw";
constexpr const char* kSaveFilter =
    "GIF Image (*.gif);;JPEG Image File (*.jpg);;Bitmaps (*.bmp);;PCX (*.pcx);;PNG (*.png);;TIF (*.tif);;JP2 (*.jp2);;"
    "WebP (*.webp);;AVIF (*.avif);;HEIC (*.heic)";
// The extension and parameter page of each save filter entry, in the
// filter's order.
struct SaveEntry {
  const char* extension;
  std::uint16_t page;
};
constexpr SaveEntry kSaveEntries[] = {{"gif", image::ppGIF}, {"jpg", image::ppJPEG}, {"bmp", image::ppBMP},
                                      {"pcx", image::ppPCX}, {"png", image::ppPNG},  {"tif", image::ppTIFF},
                                      {"jp2", image::ppJ2000}, {"webp", image::ppWEBP}, {"avif", image::ppAVIF},
                                      {"heic", image::ppHEIC}};

// The save filter's types that this build can write (HEIC only with an HEVC
// encoder); each keeps its place in the whole filter, which kSaveEntries follows.
QStringList OfferedSaveFilters(const QStringList& all) {
  QStringList offered;
  for (qsizetype i = 0; i < all.size() && i < qsizetype(std::size(kSaveEntries)); ++i) {
    const int type = image::ImageIO::SaveFormatFor(std::string("name.") + kSaveEntries[i].extension);
    const image::FileFormatInfo* format = image::FindFormatByType(type);
    if (format != nullptr && format->Write != nullptr) offered << all[i];
  }
  return offered;
}

enum ViewMode { kModeZoom = 0, kModeAutoFit = 1, kModeText = 2 };

template <typename T>
T* Named(const char* name, QWidget* parent = nullptr) {
  auto* widget = new T(parent);
  widget->setObjectName(name);
  return widget;
}

// The name the file is written under and the page its parameters are
// confirmed on. The chosen type completes a name typed without a picture
// extension; a typed extension that names another format wins, and that
// format's page is shown (none for a format without one).
struct SaveTarget {
  QString fileName;
  std::uint16_t page = 0;
};

SaveTarget SaveTargetFor(const QString& typed, const SaveEntry& entry) {
  const int typedFormat = QFileInfo(typed).suffix().isEmpty() ? 0 : image::ImageIO::SaveFormatFor(typed.toStdString());
  if (typedFormat == 0) return {typed + '.' + entry.extension, entry.page};
  const int entryFormat = image::ImageIO::SaveFormatFor(std::string("name.") + entry.extension);
  if (typedFormat == entryFormat) return {typed, entry.page};
  return {typed, PageOfFileType(typedFormat)};
}

QString FolderWithSeparator(const QString& fileName) {
  return QDir::toNativeSeparators(QFileInfo(fileName).absolutePath() + QDir::separator());
}

}  // namespace

MainWindow::MainWindow(platform::SettingsLocation settings, QWidget* parent)
    : QMainWindow(parent), settings_(std::move(settings)) {
  setObjectName("MainWindow");
  resize(kDesignWidth, kDesignHeight);
  openJob_ = new FileJobs(kSlowFileSystemMs, this);
  folderJob_ = new FileJobs(kSlowFileSystemMs, this);
  treeJob_ = new FileJobs(kSlowFileSystemMs, this);
  stampJob_ = new FileJobs(kSlowFileSystemMs, this);
  BuildLayout();
  ConnectHandlers();
  SetChineseCaptions();
  ReadSettings();
  // The list starts on the folder the tree starts on.
  ShowFolderInTree(QDir::homePath());
  pictureView_->setToolTip({});
  view_.ClearPicture();
  view_.Objects().ObjAutoUndo = true;
  view_.Objects().ObjUndoLimit = kObjectUndoSteps;
  auto* undo = new QAction(this);
  undo->setObjectName("UndoAction");
  undo->setShortcut(QKeySequence::Undo);
  connect(undo, &QAction::triggered, this, &MainWindow::Undo);
  addAction(undo);
  qApp->installEventFilter(this);
  // Without a Chinese face every caption is a row of boxes; the window still
  // works, but the user should know why.
  if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
    statusBar()->showMessage("No Chinese font is installed: the captions cannot be shown");
}

MainWindow::~MainWindow() {
  qApp->removeEventFilter(this);
  // Disconnected first: the view must not call back into half-destroyed widgets.
  view_.OnImageChange = nullptr;
  view_.OnVectorialChanged = nullptr;
  view_.OnUpdate = nullptr;
  view_.Editor().OnActivateTextEdit = nullptr;
  view_.Editor().OnDeactivateTextEdit = nullptr;
  if (!settingsWritten_) WriteSettings();
}

// ------------------------------------------------------------------ layout

void MainWindow::BuildLayout() {
  auto* central = Named<QWidget>("CentralWidget");
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* splitter2 = Named<QSplitter>("Splitter2");
  splitter2->setHandleWidth(kSplitterHandle);
  splitter2->addWidget(BuildLeftColumn());
  auto* panel1 = Named<QWidget>("Panel1");
  auto* panel1Layout = new QVBoxLayout(panel1);
  panel1Layout->setContentsMargins(0, 0, 0, 0);
  pictureView_ = new PictureWidget(view_, panel1);
  pictureView_->setObjectName("PictureView");
  panel1Layout->addWidget(pictureView_);
  splitter2->addWidget(panel1);
  splitter2->setStretchFactor(1, 1);
  splitter2->setSizes({kLeftColumnWidth, kDesignWidth - kLeftColumnWidth});
  column->addWidget(splitter2, 1);

  progressBar_ = Named<QProgressBar>("ProgressBar");
  progressBar_->setFixedHeight(kProgressHeight);
  progressBar_->setRange(0, 100);
  progressBar_->hide();
  column->addWidget(progressBar_);
  column->addWidget(BuildBottomPanel());
  setCentralWidget(central);
  BuildStatusBar();
}

QWidget* MainWindow::BuildLeftColumn() {
  auto* panel3 = Named<QWidget>("Panel3");
  panel3->setMinimumWidth(kLeftColumnWidth);
  auto* layout = new QVBoxLayout(panel3);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(BuildSourceBox(), 1);
  layout->addWidget(BuildCopyrightBox());
  return panel3;
}

QWidget* MainWindow::BuildSourceBox() {
  auto* groupBox2 = Named<QGroupBox>("GroupBox2");
  groupBox2->setTitle("Source");
  auto* layout = new QVBoxLayout(groupBox2);
  auto* splitter1 = Named<QSplitter>("Splitter1", groupBox2);

  iconProvider_ = std::make_unique<EntryIconProvider>();
  folderModelOwner_ = std::make_unique<QFileSystemModel>();
  folderModel_ = folderModelOwner_.get();
  // Watching a folder and resolving a link touch the file system on the
  // thread that asks (this one): neither is done. A folder is listed again
  // when it is chosen again.
  const QFileSystemModel::Options quiet = QFileSystemModel::DontWatchForChanges | QFileSystemModel::DontResolveSymlinks;
  folderModel_->setOptions(quiet);
  folderModel_->setIconProvider(iconProvider_.get());
  folderModel_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  folderModel_->setRootPath(QDir::rootPath());
  shellTree_ = Named<QTreeView>("ShellTreeView1");
  shellTree_->setModel(folderModel_);
  for (int column = 1; column < folderModel_->columnCount(); ++column) shellTree_->hideColumn(column);
  shellTree_->setHeaderHidden(true);
  shellTree_->setMinimumWidth(kFolderTreeWidth);
  splitter1->addWidget(shellTree_);

  fileModelOwner_ = std::make_unique<QFileSystemModel>();
  fileModel_ = fileModelOwner_.get();
  fileModel_->setOptions(quiet);
  fileModel_->setIconProvider(iconProvider_.get());
  fileModel_->setFilter(QDir::Files);
  fileModel_->setNameFilters(QString(kFileMask).split(';'));
  fileModel_->setNameFilterDisables(false);
  fileList_ = Named<QListView>("FileListBox1");
  fileList_->setModel(fileModel_);
  splitter1->addWidget(fileList_);
  splitter1->setSizes({kFolderTreeWidth, kLeftColumnWidth - kFolderTreeWidth});
  layout->addWidget(splitter1);
  return groupBox2;
}

QWidget* MainWindow::BuildCopyrightBox() {
  auto* groupBox1 = Named<QGroupBox>("GroupBox1");
  // The design height, grown when this desktop's font needs more room.
  groupBox1->setMinimumHeight(kCopyrightBoxHeight);
  groupBox1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* layout = new QGridLayout(groupBox1);
  layout->setContentsMargins(kCompactMargin, kCompactMargin, kCompactMargin, kCompactMargin);
  layout->setVerticalSpacing(kCompactMargin);

  copyrightLabel_ = Named<QLabel>("CopyrightEditLabel");
  copyrightEdit_ = Named<QLineEdit>("CopyrightEdit");
  copyrightLabel_->setBuddy(copyrightEdit_);
  buttonAddCopyright_ = Named<QPushButton>("ButtonAddCopyright");
  buttonAddCopyright_->setToolTip("Add Copyright");
  layout->addWidget(copyrightLabel_, 0, 0, 1, 2);
  layout->addWidget(copyrightEdit_, 1, 0, 1, 2);

  auto* groupBox4 = Named<QGroupBox>("GroupBox4");
  auto* general = new QVBoxLayout(groupBox4);
  general->setContentsMargins(kCompactMargin, kCompactMargin, kCompactMargin, kCompactMargin);
  general->setSpacing(0);
  checkAddFrame_ = Named<QCheckBox>("CheckBoxAddFrame");
  checkInMargin_ = Named<QCheckBox>("CheckBoxCopyrightInMargin");
  checkInMargin_->setChecked(true);
  checkInMargin_->setToolTip("Place copyright in the margin");
  auto* label1 = Named<QLabel>("Label1");
  colorBox_ = Named<QComboBox>("ColorBoxTextColor");
  for (const platform::NamedColor& color : platform::NamedColors()) {
    const QColor swatch(int(color.value & 0xFF), int((color.value >> 8) & 0xFF), int((color.value >> 16) & 0xFF));
    QPixmap icon(12, 12);
    icon.fill(swatch);
    colorBox_->addItem(QIcon(icon), color.name, QVariant::fromValue(quint32(color.value)));
  }
  colorBox_->setCurrentIndex(colorBox_->findText("Yellow"));
  label1->setBuddy(colorBox_);
  for (QWidget* widget : std::initializer_list<QWidget*>{checkAddFrame_, checkInMargin_, label1, colorBox_})
    general->addWidget(widget);

  auto* groupBox3 = Named<QGroupBox>("GroupBox3");
  auto* objects = new QVBoxLayout(groupBox3);
  objects->setContentsMargins(kCompactMargin, kCompactMargin, kCompactMargin, kCompactMargin);
  objects->setSpacing(0);
  checkUseObjects_ = Named<QCheckBox>("CheckBoxUseObjects");
  checkUseObjects_->setChecked(true);
  checkUseObjects_->setToolTip("Use Objects or GDI Drawing");
  checkSoftShadow_ = Named<QCheckBox>("CheckBoxAddSoftShadow");
  checkSoftShadow_->setChecked(true);
  checkAntialias_ = Named<QCheckBox>("CheckBoxAntialiasText");
  checkAntialias_->setChecked(true);
  checkAntialias_->setToolTip("Antialias Text");
  buttonMerge_ = Named<QPushButton>("ButtonMerge");
  buttonMerge_->setToolTip("Merge");
  for (QWidget* widget : std::initializer_list<QWidget*>{checkUseObjects_, checkSoftShadow_, checkAntialias_, buttonMerge_})
    objects->addWidget(widget);

  selectRadioGroup_ = Named<QGroupBox>("SelectRadioGroup");
  selectRadioGroup_->setToolTip("View");
  selectButtons_ = new QButtonGroup(this);
  auto* modes = new QVBoxLayout(selectRadioGroup_);
  modes->setContentsMargins(kCompactMargin, kCompactMargin, kCompactMargin, kCompactMargin);
  modes->setSpacing(0);
  for (int item = 0; item < 3; ++item) {
    auto* radio = Named<QRadioButton>(("SelectRadioGroupItem" + std::to_string(item)).c_str());
    selectButtons_->addButton(radio, item);
    modes->addWidget(radio);
  }

  auto* memo1 = Named<QPlainTextEdit>("Memo1");
  memo1->setReadOnly(true);
  memo1->setMaximumHeight(48);
  buttonSaveAs_ = Named<QPushButton>("ButtonSaveAs");

  layout->addWidget(groupBox4, 2, 0);
  layout->addWidget(groupBox3, 2, 1);
  layout->addWidget(selectRadioGroup_, 3, 0);
  layout->addWidget(memo1, 3, 1);
  layout->addWidget(buttonAddCopyright_, 4, 0);
  layout->addWidget(buttonSaveAs_, 4, 1);
  return groupBox1;
}

QWidget* MainWindow::BuildBottomPanel() {
  auto* panel2 = Named<QWidget>("Panel2");
  panel2->setFixedHeight(kBottomPanelHeight);
  auto* layout = new QHBoxLayout(panel2);
  layout->setContentsMargins(4, 2, 4, 2);
  auto* button3 = Named<QPushButton>("Button3");
  button3->setToolTip("Close");
  layout->addWidget(button3);
  auto* notes = new QVBoxLayout;
  for (const char* name : {"Label2", "Label3"}) {
    auto* note = Named<QLabel>(name);
    note->setStyleSheet("color: navy");
    notes->addWidget(note);
  }
  layout->addLayout(notes, 1);
  auto* panel4 = Named<QWidget>("Panel4");
  auto* panel4Layout = new QHBoxLayout(panel4);
  panel4Layout->setContentsMargins(0, 0, 0, 0);
  for (const char* name : {"ButtonAbout", "ButtonHomePage"}) {
    auto* button = Named<QPushButton>(name);
    button->setToolTip("Close");
    panel4Layout->addWidget(button);
  }
  layout->addWidget(panel4);
  return panel2;
}

void MainWindow::BuildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar");
  bar->setSizeGripEnabled(false);
  for (std::size_t panel = 0; panel < kStatusWidths.size(); ++panel) {
    statusPanels_[panel] = Named<QLabel>(("StatusPanel" + std::to_string(panel)).c_str());
    statusPanels_[panel]->setFixedWidth(kStatusWidths[panel]);
    bar->addWidget(statusPanels_[panel]);
  }
}

void MainWindow::ConnectHandlers() {
  connect(findChild<QPushButton*>("Button3"), &QPushButton::clicked, this, &QWidget::close);
  connect(findChild<QPushButton*>("ButtonAbout"), &QPushButton::clicked, this, &MainWindow::ButtonAboutClick);
  connect(findChild<QPushButton*>("ButtonHomePage"), &QPushButton::clicked, this, &MainWindow::ButtonHomePageClick);
  connect(buttonAddCopyright_, &QPushButton::clicked, this, &MainWindow::ButtonAddCopyrightClick);
  connect(buttonMerge_, &QPushButton::clicked, this, &MainWindow::ButtonMergeClick);
  connect(buttonSaveAs_, &QPushButton::clicked, this, &MainWindow::ButtonSaveAsClick);
  connect(checkUseObjects_, &QCheckBox::clicked, this, &MainWindow::CheckBoxUseObjectsClick);
  connect(copyrightEdit_, &QLineEdit::textChanged, this, &MainWindow::ApplyTextSettings);
  connect(colorBox_, &QComboBox::currentIndexChanged, this, &MainWindow::ApplyTextSettings);
  connect(checkSoftShadow_, &QCheckBox::clicked, this, &MainWindow::ApplyTextSettings);
  // The view shows the notice as Merge will draw it.
  connect(checkAntialias_, &QCheckBox::toggled, this, [this](bool on) {
    view_.SetObjAntialias(on);
    pictureView_->viewport()->update();
  });
  connect(selectButtons_, &QButtonGroup::idClicked, this, &MainWindow::SelectRadioGroupClick);
  connect(shellTree_->selectionModel(), &QItemSelectionModel::currentChanged, this, &MainWindow::ShellTreeView1Change);
  // Clicking the folder already chosen shows it again (it may have changed).
  connect(shellTree_, &QTreeView::clicked, this, &MainWindow::ShellTreeView1Change);
  // The tree's rows arrive, and are sorted, as its folders are read: a
  // folder the window moved the tree to is kept in view meanwhile, until the
  // user takes the tree over.
  const auto follow = [this] {
    if (treeFollows_) shellTree_->scrollTo(shellTree_->currentIndex(), QAbstractItemView::PositionAtCenter);
  };
  connect(folderModel_, &QFileSystemModel::directoryLoaded, this, follow);
  connect(folderModel_, &QFileSystemModel::layoutChanged, this, follow);
  connect(fileModel_, &QFileSystemModel::directoryLoaded, this, [this] {
    if (!currentFileName_.isEmpty()) RestoreListSelection();
  });
  connect(fileList_->selectionModel(), &QItemSelectionModel::currentChanged, this, &MainWindow::FileListBox1Change);
  // A click on the file already chosen reloads it (the current item does
  // not change, so the line above stays silent).
  fileList_->viewport()->installEventFilter(this);
  connect(fileList_, &QListView::clicked, this, &MainWindow::FileListBoxClicked);
  connect(pictureView_, &PictureWidget::Clicked, this, &MainWindow::UpdateButtonStates);
  connect(pictureView_, &PictureWidget::ZoomingIn, this, [this] {
    pictureView_->SetModeCursor(ZoomInCursor());
    RewriteZoomCaption();
  });
  connect(pictureView_, &PictureWidget::ZoomingOut, this, [this] {
    pictureView_->SetModeCursor(ZoomOutCursor());
    RewriteZoomCaption();
  });
  view_.OnImageChange = [this] {
    pictureView_->PictureChanged();
    UpdateButtonStates();
  };
  view_.OnVectorialChanged = [this] {
    MarkModified();
    pictureView_->viewport()->update();
    UpdateButtonStates();
  };
  view_.OnUpdate = [this] { pictureView_->viewport()->update(); };
  for (FileJobs* jobs : {openJob_, folderJob_, treeJob_, stampJob_}) {
    connect(jobs, &FileJobs::Slow, this, &MainWindow::ShowStillWaiting);
    // The wait is over: its message goes, unless another took its place.
    connect(jobs, &FileJobs::Ended, this, [this] {
      if (!waitingMessage_.isEmpty() && statusBar()->currentMessage() == waitingMessage_) statusBar()->clearMessage();
    });
  }
  connect(openJob_, &FileJobs::Progressed, this, &MainWindow::PictureViewProgress);
  connect(openJob_, &FileJobs::Ended, this, [this] {
    openingCursor_.reset();
    progressBar_->hide();
  });
}

// The interface texts are written in Chinese, the language the window
// shows; an installed translation (English) replaces them.
void MainWindow::SetChineseCaptions() {
  const auto set = [this](const char* name, const char* text) {
    const QString shown = tr(text);
    if (auto* button = findChild<QAbstractButton*>(name)) button->setText(shown);
    else if (auto* label = findChild<QLabel*>(name)) label->setText(shown);
    else if (auto* box = findChild<QGroupBox*>(name)) box->setTitle(shown);
  };
  QApplication::setApplicationName("Lumastamp");
  setWindowTitle("Lumastamp");
  setWindowIcon(ProgramIcon());
  set("GroupBox2", QT_TR_NOOP("源图片"));
  copyrightLabel_->setText(tr("版权"));
  copyrightEdit_->setToolTip(tr("编辑版权信息"));
  set("GroupBox1", QT_TR_NOOP("版权"));
  set("ButtonAddCopyright", QT_TR_NOOP("添加版权"));
  set("GroupBox4", QT_TR_NOOP("常规参数"));
  set("CheckBoxAddFrame", QT_TR_NOOP("给图像加框"));
  set("CheckBoxCopyrightInMargin", QT_TR_NOOP("版权信息加在图像下方空白处"));
  set("GroupBox3", QT_TR_NOOP("目标参数"));
  set("SelectRadioGroup", QT_TR_NOOP("选择"));
  const char* items[] = {QT_TR_NOOP("放大"), QT_TR_NOOP("自动匹配"), QT_TR_NOOP("文本")};
  for (int item = 0; item < 3; ++item) selectButtons_->button(item)->setText(tr(items[item]));
  set("Label1", QT_TR_NOOP("文本颜色"));
  selectButtons_->button(kModeAutoFit)->setChecked(true);
  SelectRadioGroupClick();
  set("CheckBoxUseObjects", QT_TR_NOOP("使用对象"));
  set("CheckBoxAddSoftShadow", QT_TR_NOOP("添加软阴影"));
  set("CheckBoxAntialiasText", QT_TR_NOOP("平滑文本"));
  auto* memo1 = findChild<QPlainTextEdit*>("Memo1");
  memo1->clear();
  memo1->appendPlainText(tr("添加边框后,图像的高度和宽度增加200像素"));
  memo1->document()->setDefaultTextOption(QTextOption(Qt::AlignCenter));
  set("ButtonMerge", QT_TR_NOOP("合并"));
  set("ButtonSaveAs", QT_TR_NOOP("另存为"));
  buttonSaveAs_->setToolTip(tr("另存前,请确认进行了合并,否则不会保存标记内容."));
  set("Button3", QT_TR_NOOP("关闭"));
  set("ButtonAbout", QT_TR_NOOP("关于"));
  set("ButtonHomePage", QT_TR_NOOP("主页"));
  set("Label2", QT_TR_NOOP("注意:(1)添加版权信息后,可以使用鼠标拖放来改变位置。"));
  set("Label3", QT_TR_NOOP("(2)还可以使用鼠标来改变框架和字体大小。"));
}

// ---------------------------------------------------------------- settings

void MainWindow::ReadSettings() {
  const QRect screen = QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->geometry()
                                                                   : QRect(0, 0, kDesignWidth, kDesignHeight);
  const WindowSettings settings = LoadSettings(settings_.readPath, screen.width(), screen.height());
  setGeometry(settings.left, settings.top, settings.width, settings.height);
  KeepOnScreen();
  switch (settings.state) {
    case WindowState::Normal: setWindowState(Qt::WindowNoState); break;
    case WindowState::Minimised: setWindowState(Qt::WindowMinimized); break;
    case WindowState::Maximised: setWindowState(Qt::WindowMaximized); break;
  }
  copyrightEdit_->setText(QString::fromStdString(settings.copyright));
}

// A placement saved on a screen that is gone would open the window where
// no one can reach it.
void MainWindow::KeepOnScreen() {
  const QRect placed = geometry();
  for (QScreen* screen : QGuiApplication::screens())
    if (screen->availableGeometry().intersects(placed)) return;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return;
  const QRect available = primary->availableGeometry();
  setGeometry(QRect(available.topLeft(), placed.size().boundedTo(available.size())));
}

QString MainWindow::WriteSettings() {
  settingsWritten_ = true;
  WindowSettings settings;
  const QRect bounds = windowState() & (Qt::WindowMaximized | Qt::WindowMinimized) ? normalGeometry() : geometry();
  settings.left = bounds.left();
  settings.top = bounds.top();
  settings.width = bounds.width();
  settings.height = bounds.height();
  settings.state = isMinimized() ? WindowState::Minimised
                   : isMaximized() ? WindowState::Maximised
                                   : WindowState::Normal;
  settings.copyright = copyrightEdit_->text().toStdString();
  std::string error;
  if (SaveSettings(settings_, settings, error)) return {};
  qWarning("lumastamp: %s", error.c_str());
  return QString::fromStdString(error);
}

// ------------------------------------------------------------------ events

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  UpdateButtonStates();
  shellTree_->setFocus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!MayDiscardWork()) {
    event->ignore();
    return;
  }
  // The user closing the window hears of settings that were not kept; the
  // message stays up after the window has gone.
  const QString error = WriteSettings();
  if (!error.isEmpty()) ShowError(error);
  event->accept();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) view_.ObjectHitDistance = kObjectHitDistance;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == fileList_->viewport() && event->type() == QEvent::MouseButtonPress)
    currentBeforePress_ = fileList_->currentIndex();
  const bool inTree = watched == shellTree_->viewport() || watched == shellTree_->verticalScrollBar() ||
                      (watched == shellTree_ && event->type() == QEvent::KeyPress);
  if (inTree && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::Wheel ||
                 event->type() == QEvent::KeyPress)) {
    treeFollows_ = false;
    treeJob_->Cancel();
  }
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this) return false;
  // Seen once per press: at the focused control, or at the window itself.
  const QWidget* focus = focusWidget();
  if (widget != (focus != nullptr ? focus : this)) return false;
  return FormKeyDown(static_cast<QKeyEvent*>(event)->key());
}

// While the user types, Escape and Delete belong to the text.
bool MainWindow::IsTypingText() const {
  const QWidget* focus = focusWidget();
  if (focus == nullptr) return false;
  if (qobject_cast<const QLineEdit*>(focus) != nullptr) return true;
  if (const auto* plain = qobject_cast<const QPlainTextEdit*>(focus)) return !plain->isReadOnly();
  if (const auto* rich = qobject_cast<const QTextEdit*>(focus)) return !rich->isReadOnly();
  return false;
}

bool MainWindow::FormKeyDown(int key) {
  if (IsTypingText()) return false;
  if (key == Qt::Key_Escape) {
    close();
    return true;
  }
  if (key == Qt::Key_Delete) {
    marking::ObjectStore& objects = view_.Objects();
    if (objects.SelectedObjectsCount() == 0) return false;
    // One step to undo, however many objects go.
    objects.SaveUndoSnapshot();
    objects.ObjAutoUndo = false;
    while (objects.SelectedObjectsCount() > 0) objects.DeleteObject(objects.ObjectAt(0));
    objects.ObjAutoUndo = true;
    pictureView_->viewport()->update();
  }
  return false;
}

// ------------------------------------------------------------ enable rules

void MainWindow::UpdatePictureRules() {
  const bool hasPicture = !view_.IsEmptyView();
  buttonAddCopyright_->setEnabled(hasPicture);
  buttonSaveAs_->setEnabled(hasPicture);
}

void MainWindow::UpdateButtonStates() {
  UpdatePictureRules();
  buttonMerge_->setEnabled(view_.Objects().ObjectsCount() > 0);
}

void MainWindow::CheckBoxUseObjectsClick() { buttonMerge_->setEnabled(checkUseObjects_->isChecked()); }

// ---------------------------------------------------------------- browsing

void MainWindow::ShellTreeView1Change() { ShowFolder(folderModel_->filePath(shellTree_->currentIndex())); }

// The models look a path up on this thread when they meet it for the first
// time (one stat per unknown folder on the way). They are given a path only
// once a worker has found it answering, moments before, so those lookups
// are answered from what the system has just read.
void MainWindow::ShowFolder(const QString& folder) {
  if (folder.isEmpty()) return;
  folderJob_->Start(folder, [this, probe = ProbePath, folder](const FileJobs::Progress&) {
    const bool isDir = probe(folder).isDir;
    return FileJobs::Answer([this, folder, isDir] {
      if (isDir) ListFolder(folder);
    });
  });
}

void MainWindow::ListFolder(const QString& folder) {
  // The model lists a folder only when it becomes the root: choosing the
  // folder shown shows its files as they are now.
  if (fileModel_->rootPath() == QDir::cleanPath(folder)) fileModel_->setRootPath({});
  fileList_->setRootIndex(fileModel_->setRootPath(folder));
}

// The tree moves to the folder, and the list follows it.
void MainWindow::ShowFolderInTree(const QString& folder) {
  if (folder.isEmpty()) return;
  treeJob_->Start(folder, [this, probe = ProbePath, folder](const FileJobs::Progress&) {
    const bool isDir = probe(folder).isDir;
    return FileJobs::Answer([this, folder, isDir] {
      if (isDir) MoveTreeTo(folder);
    });
  });
}

void MainWindow::MoveTreeTo(const QString& folder) {
  const QModelIndex index = folderModel_->index(folder);
  if (!index.isValid()) return;
  if (shellTree_->currentIndex() == index) ListFolder(folder);
  else shellTree_->setCurrentIndex(index);
  treeFollows_ = true;
  shellTree_->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

bool MainWindow::WaitingForFiles() const {
  return openJob_->Pending() || folderJob_->Pending() || treeJob_->Pending() || stampJob_->Pending();
}

void MainWindow::ShowStillWaiting(const QString& what) {
  waitingMessage_ = tr("%1 没有回应，仍在等待…").arg(what);
  statusBar()->showMessage(waitingMessage_);
}

void MainWindow::FileListBox1Change() {
  if (syncingList_) return;
  const QModelIndex current = fileList_->currentIndex();
  if (current.isValid()) OpenPicture(fileModel_->filePath(current));
}

void MainWindow::FileListBoxClicked(const QModelIndex& index) {
  const bool sameItem = index.isValid() && QModelIndex(currentBeforePress_) == index;
  currentBeforePress_ = QModelIndex();
  if (sameItem && fileModel_->filePath(index) == currentFileName_) OpenPicture(currentFileName_);
}

// The row of a file among those the list shows, found by name: looking the
// path up in the model would touch the file system here.
QModelIndex MainWindow::ListedIndexOf(const QString& fileName) const {
  const QModelIndex root = fileList_->rootIndex();
  const QFileInfo info(fileName);
  if (!root.isValid() || fileModel_->filePath(root) != info.absolutePath()) return {};
  for (int row = 0; row < fileModel_->rowCount(root); ++row) {
    const QModelIndex index = fileModel_->index(row, 0, root);
    if (fileModel_->fileName(index) == info.fileName()) return index;
  }
  return {};
}

// After a cancelled switch the list shows the picture still loaded.
void MainWindow::RestoreListSelection() {
  const QModelIndex index = ListedIndexOf(currentFileName_);
  if (!index.isValid()) return;
  if (fileList_->currentIndex() == index && fileList_->selectionModel()->isSelected(index)) return;
  syncingList_ = true;
  fileList_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  syncingList_ = false;
}

void MainWindow::OpenPicture(const QString& fileName) {
  UpdatePictureRules();
  const QString path = QFileInfo(fileName).absoluteFilePath();
  // Only a regular file is read: a FIFO or a device would block until
  // someone writes to it. The reading is done by the worker too, so a
  // picture on a hung mount holds nothing but its thread.
  openJob_->Start(QFileInfo(path).fileName(), [this, probe = ProbePath, path](const FileJobs::Progress& progress) {
    const PathFacts facts = probe(path);
    auto io = std::make_shared<image::ImageIO>();
    if (facts.isFile) {
      io->OnProgress = [&progress](void*, int percent) { progress(percent); };
      io->LoadFromFile(path.toStdString());
      io->OnProgress = nullptr;
    }
    return FileJobs::Answer([this, path, facts, io] { PictureRead(path, facts, *io); });
  });
  if (!openingCursor_) openingCursor_ = std::make_unique<BusyCursor>(Qt::BusyCursor);
  progressBar_->setValue(0);
  progressBar_->show();
}

void MainWindow::PictureRead(const QString& path, const PathFacts& facts, image::ImageIO& io) {
  // The wait is over before anything is asked.
  openingCursor_.reset();
  progressBar_->hide();
  const QFileInfo info(path);
  if (facts.exists && !facts.isFile) {
    ShowError(info.fileName() + ": not a regular file");
    return;
  }
  if (!facts.isFile) {
    currentFileName_ = path;
    setWindowTitle("Lumastamp - " + FolderWithSeparator(currentFileName_));
    SetStatus(0, info.fileName());
    return;
  }
  if (!MayDiscardWork()) {
    // After the list has finished handling the click that chose the file.
    QTimer::singleShot(0, this, &MainWindow::RestoreListSelection);
    return;
  }
  const bool decoded = !io.Image()->IsEmpty();
  // What a reader managed to decode is shown even when it stopped early; a
  // file that gave nothing leaves the previous picture and its name alone,
  // so nothing is stamped or saved under a name it does not belong to.
  if (decoded) {
    currentFileName_ = info.absoluteFilePath();
    setWindowTitle("Lumastamp - " + FolderWithSeparator(currentFileName_));
    SetStatus(0, info.fileName());
    // A notice belongs to the picture it was placed on.
    view_.Editor().EndTextEdit();
    view_.Objects().ObjAutoUndo = false;
    view_.Objects().DeleteAllObjects();
    view_.Objects().ObjAutoUndo = true;
    view_.TakePicture(*io.Image());
    ResetHistory();
    loadedParams_ = io.Params();
    // Save As of a JPEG opens at the quality and sampling it was saved with.
    loadedParams_.UseSourceJpegSettings();
    ioParams_ = loadedParams_;
    pictureView_->Fit();
    UpdatePictureRules();
    ShowPictureSize();
    // A picture opened from elsewhere (the command line) shows where it lies.
    if (folderModel_->filePath(shellTree_->currentIndex()) != info.absolutePath()) ShowFolderInTree(info.absolutePath());
    RestoreListSelection();
  }
  if (!io.Ok() || !decoded)
    ShowError(io.LastError().empty() ? info.fileName() + ": cannot be read" : QString::fromStdString(io.LastError()));
  else
    ShowLoadWarnings(io.LastWarnings());
}

// Damage the reader stepped over: the picture shows, but what is missing
// or made up in it is said where the user looks. The panel holds the first
// warning; its tip holds them all.
void MainWindow::ShowLoadWarnings(const std::vector<std::string>& warnings) {
  QStringList all;
  for (const std::string& warning : warnings) all << QString::fromStdString(warning);
  SetStatus(1, all.isEmpty() ? QString() : "Warning: " + all.front());
  statusPanels_[1]->setToolTip(all.join('\n'));
}

void MainWindow::PictureViewProgress(int percent) { progressBar_->setValue(percent >= 100 ? 0 : percent); }

void MainWindow::SelectRadioGroupClick() {
  const int mode = selectButtons_->checkedId();
  if (mode == kModeZoom) {
    pictureView_->SetAutoFit(false);
    pictureView_->SetMouseZoom(true);
    view_.SetObjectInteraction(0);
    pictureView_->SetModeCursor(ZoomInCursor());
  } else if (mode == kModeAutoFit) {
    pictureView_->SetAutoFit(true);
    pictureView_->SetMouseZoom(false);
    view_.SetObjectInteraction(view_.ObjectInteraction | marking::kInteractionSelectObjects);
    pictureView_->SetModeCursor(Qt::ArrowCursor);
  } else if (mode == kModeText) {
    pictureView_->SetModeCursor(Qt::OpenHandCursor);
    view_.SetObjectInteraction(view_.ObjectInteraction | marking::kInteractionSelectObjects);
    // Objects take the mouse now: the zoom mode's clicks must not stay on
    // (stamping sets the selection bit before this mode is chosen, so the
    // bit alone does not tell).
    pictureView_->SetMouseZoom(false);
    return;
  }
  pictureView_->viewport()->update();
  RewriteZoomCaption();
}

void MainWindow::RewriteZoomCaption() {
  selectButtons_->button(kModeZoom)->setText(tr("放大") + QString::asprintf(" (%-4.2f%%)", pictureView_->ZoomPercent()));
}

// ---------------------------------------------------------------- stamping

stamping::StampOptions MainWindow::Options() const {
  stamping::StampOptions options;
  options.text = copyrightEdit_->text().toStdString();
  options.textColor = platform::ColorValue(colorBox_->currentData().toUInt());
  options.addFrame = checkAddFrame_->isChecked();
  options.inMargin = checkInMargin_->isChecked();
  options.useObjects = checkUseObjects_->isChecked();
  options.softShadow = checkSoftShadow_->isChecked();
  options.antialias = checkAntialias_->isChecked();
  // The object stays floating so the user can still move it before Merge.
  options.mergeObjects = false;
  return options;
}

void MainWindow::ApplyTextSettings() {
  // Recolouring the chosen notices is an edit of its own.
  if (!inStep_ && view_.Objects().SelectedObjectsCount() > 0) {
    view_.Objects().SaveUndoSnapshot();
    MarkModified();
  }
  stamping::ApplyTextSettings(view_, Options());
  pictureView_->viewport()->update();
}

void MainWindow::ButtonAddCopyrightClick() {
  // A notice being typed is finished first: its text is what the user sees.
  view_.Editor().EndTextEdit();
  if (view_.IsEmptyView() || currentFileName_.isEmpty()) return;
  // The picture's file must still be there; it is looked for by a worker,
  // and the stamp made when the answer comes (for the picture asked about).
  stampJob_->Start(QFileInfo(currentFileName_).fileName(),
                   [this, probe = ProbePath, path = currentFileName_](const FileJobs::Progress&) {
                     const bool isFile = probe(path).isFile;
                     return FileJobs::Answer([this, path, isFile] {
                       if (isFile && path == currentFileName_) StampCurrentPicture();
                     });
                   });
}

void MainWindow::StampCurrentPicture() {
  if (view_.IsEmptyView()) return;
  stamping::StampResult result;
  {
    const BusyCursor busy;
    stamping::StampOptions options = Options();
    BeginPictureStep();
    result = stamping::AddCopyright(view_, options, [this](const std::string& step) {
      SetStatus(1, QString::fromStdString(step));
      statusBar()->repaint();
    });
    // The fallback text stamped is shown, kept at exit and used by later
    // colour or shadow changes instead of an empty text.
    if (copyrightEdit_->text().isEmpty()) copyrightEdit_->setText(QString::fromStdString(options.text));
    EndPictureStep(result.ok);
    if (result.ok && options.useObjects) {
      selectButtons_->button(kModeText)->setChecked(true);
      SelectRadioGroupClick();
    }
    pictureView_->PictureChanged();
    SetStatus(1, {});
    ShowPictureSize();
  }
  UpdateButtonStates();
  if (!result.ok) return ShowError(QString::fromStdString(result.error));
  // What the stamp could not show (text cut at its box or at the picture's
  // edge) is said where the user looks next.
  QStringList warnings;
  for (const std::string& warning : result.warnings) warnings << QString::fromStdString(warning);
  if (!warnings.isEmpty()) statusBar()->showMessage(warnings.join("; "), kErrorShownMs);
}

void MainWindow::ButtonMergeClick() {
  // An object under in-place editing is drawn as its outline only.
  view_.Editor().EndTextEdit();
  std::string error;
  bool merged = false;
  {
    const BusyCursor busy;
    BeginPictureStep();
    merged = stamping::MergeObjects(view_, checkAntialias_->isChecked(), error);
    EndPictureStep(merged);
    pictureView_->PictureChanged();
  }
  UpdateButtonStates();
  if (!merged) ShowError(QString::fromStdString(error));
}

// ------------------------------------------------------------------ saving

bool MainWindow::ButtonSaveAsClick() {
  const QStringList all = QString(kSaveFilter).split(";;");
  const QStringList filters = OfferedSaveFilters(all);
  QFileDialog dialog(this, {}, QFileInfo(currentFileName_).absolutePath(), filters.join(";;"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // The dialog completes a bare name with the chosen type's extension, so
  // its overwrite question asks about the file that will be written.
  dialog.selectNameFilter(filters.front());
  dialog.setDefaultSuffix(kSaveEntries[0].extension);
  connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, all](const QString& filter) {
    const qsizetype entry = all.indexOf(filter);
    if (entry >= 0 && entry < qsizetype(std::size(kSaveEntries))) dialog.setDefaultSuffix(kSaveEntries[entry].extension);
  });
  dialog.selectFile({});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  const int entry = int(all.indexOf(dialog.selectedNameFilter())) + 1;
  return SaveAsFromEntry(dialog.selectedFiles().front(), entry);
}

bool MainWindow::SaveAsFromEntry(const QString& fileName, int filterEntry) {
  if (filterEntry < 1 || filterEntry > int(std::size(kSaveEntries))) return false;
  view_.Editor().EndTextEdit();
  const SaveTarget target = SaveTargetFor(fileName, kSaveEntries[filterEntry - 1]);
  // Every save starts from the loaded picture's own parameters: what one
  // save chose must not leak into the next.
  image::ImageIO io(&view_.Picture());
  io.Params() = loadedParams_;
  if (target.page != 0 && !DoPreviews(io, target.page, this, SaveParamsRunner)) return false;
  return SaveWith(target.fileName, io.Params());
}

bool MainWindow::SaveAs(const QString& fileName) {
  view_.Editor().EndTextEdit();
  return SaveWith(fileName, loadedParams_);
}

bool MainWindow::SaveWith(const QString& fileName, const image::IOParams& params) {
  const std::string target = fileName.toStdString();
  if (image::ImageIO::SaveFormatFor(target) == 0) {
    ShowError(QFileInfo(fileName).fileName() + ": no picture format is written with this extension");
    return false;
  }
  image::ImageIO io(&view_.Picture());
  io.Params() = params;
  {
    const BusyCursor busy;
    progressBar_->show();
    io.OnProgress = [this](void*, int percent) { PictureViewProgress(percent); };
    io.SaveToFile(target);
    progressBar_->hide();
  }
  // A failed save must not look like a saved one: panel 0 keeps its name.
  if (!io.Ok()) {
    ShowError(io.LastError().empty() ? fileName + ": cannot be written" : QString::fromStdString(io.LastError()));
    return false;
  }
  ioParams_ = io.Params();
  SetStatus(0, QFileInfo(fileName).fileName());
  modified_ = view_.Objects().ObjectsCount() > 0;
  return true;
}

// ----------------------------------------------------------- undo, discard

void MainWindow::MarkModified() {
  if (!inStep_) modified_ = true;
}

bool MainWindow::HasUnsavedWork() const { return modified_; }

bool MainWindow::MayDiscardWork() {
  if (!HasUnsavedWork()) return true;
  QMessageBox question(QMessageBox::Question, "Lumastamp", tr("当前图片有未保存的更改。是否先保存？"),
                       QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  question.setObjectName("DiscardQuestion");
  question.button(QMessageBox::Save)->setText(tr("保存"));
  question.button(QMessageBox::Discard)->setText(tr("不保存"));
  question.button(QMessageBox::Cancel)->setText(tr("取消"));
  question.setDefaultButton(QMessageBox::Save);
  question.setEscapeButton(QMessageBox::Cancel);
  const int answer = QuestionRunner ? QuestionRunner(question) : question.exec();
  if (answer == QMessageBox::Discard) return true;
  if (answer != QMessageBox::Save) return false;
  if (!SaveNameRunner) return ButtonSaveAsClick();
  QString fileName;
  int entry = 0;
  return SaveNameRunner(fileName, entry) && SaveAsFromEntry(fileName, entry);
}

void MainWindow::BeginPictureStep() {
  view_.Editor().EndTextEdit();
  marking::ObjectStore& objects = view_.Objects();
  inStep_ = true;
  objects.ObjAutoUndo = false;
  if (!objects.SaveUndoSnapshot()) return;
  PictureStep step;
  step.objectsSerial = objects.LatestUndoSerial();
  step.picture = std::make_unique<image::ImageBuffer>();
  step.picture->Assign(view_.Picture());
  pictureSteps_.push_back(std::move(step));
  // The oldest pictures go first; the latest one is always kept.
  std::int64_t bytes = 0;
  for (auto it = pictureSteps_.rbegin(); it != pictureSteps_.rend(); ++it) {
    bytes += std::int64_t(it->picture->RowSize()) * it->picture->Height();
    if (bytes > kPictureUndoBytes && it != pictureSteps_.rbegin()) {
      pictureSteps_.erase(pictureSteps_.begin(), it.base());
      break;
    }
  }
}

void MainWindow::EndPictureStep(bool changed) {
  marking::ObjectStore& objects = view_.Objects();
  objects.ObjAutoUndo = true;
  inStep_ = false;
  if (changed) {
    modified_ = true;
    return;
  }
  if (!pictureSteps_.empty() && pictureSteps_.back().objectsSerial == objects.LatestUndoSerial()) {
    pictureSteps_.pop_back();
    objects.DiscardUndoSnapshot();
  }
}

// Pictures whose object snapshot was pushed out can never be restored.
void MainWindow::ForgetStaleSteps() {
  const std::uint64_t oldest = view_.Objects().OldestUndoSerial();
  std::erase_if(pictureSteps_, [oldest](const PictureStep& step) { return oldest == 0 || step.objectsSerial < oldest; });
}

void MainWindow::ResetHistory() {
  view_.Objects().ClearUndo();
  pictureSteps_.clear();
  modified_ = false;
}

bool MainWindow::Undo() {
  view_.Editor().EndTextEdit();
  marking::ObjectStore& objects = view_.Objects();
  if (objects.UndoCount() == 0) return false;
  const bool pictureToo = !pictureSteps_.empty() && pictureSteps_.back().objectsSerial == objects.LatestUndoSerial();
  inStep_ = true;
  if (pictureToo) {
    view_.TakePicture(*pictureSteps_.back().picture);
    pictureSteps_.pop_back();
    pictureView_->PictureChanged();
    ShowPictureSize();
  }
  objects.Undo();
  inStep_ = false;
  ForgetStaleSteps();
  modified_ = objects.UndoCount() > 0;
  pictureView_->viewport()->update();
  UpdateButtonStates();
  return true;
}

// ------------------------------------------------------------ about, status

void MainWindow::ButtonAboutClick() {
  AboutBox box(this);
  box.exec();
}

void MainWindow::ButtonHomePageClick() { QDesktopServices::openUrl(QUrl(kHomePageUrl)); }

QString MainWindow::StatusPanel(int index) const {
  return index >= 0 && index < int(kStatusWidths.size()) ? statusPanels_[index]->text() : QString();
}

void MainWindow::SetStatus(int panel, const QString& text) { statusPanels_[panel]->setText(text); }

void MainWindow::ShowPictureSize() {
  SetStatus(2, QString("%1 x %2").arg(view_.Picture().Width()).arg(view_.Picture().Height()));
}

// Reported in the status bar at once and in a dialog that does not hold up
// the window's own work.
void MainWindow::ShowError(const QString& message) {
  statusBar()->showMessage(message, kErrorShownMs);
  auto* box = new QMessageBox(QMessageBox::Warning, "Lumastamp", message, QMessageBox::Ok, this);
  box->setObjectName("ErrorBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace lumastamp::window

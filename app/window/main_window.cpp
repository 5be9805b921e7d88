#include "app/window/main_window.h"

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
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTextEdit>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <array>

#include "app/window/about_box.h"
#include "app/window/busy_cursor.h"
#include "app/window/picture_widget.h"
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
constexpr std::array<int, 6> kStatusWidths = {200, 150, 150, 100, 100, 50};
constexpr const char* kFileMask = "*.tif;*.gif;*.jpg;*.jpeg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.dcm;*.wmf;*.emf;*.jp2";
constexpr const char* kSaveFilter =
    "GIF Image (*.gif);;JPEG Image File (*.jpg);;Bitmaps (*.bmp);;PCX (*.pcx);;PNG (*.png);;TIF (*.tif);;JP2 (*.jp2)";
// The parameter page of each save filter entry, in the filter's order.
constexpr std::uint16_t kSavePages[] = {image::ppGIF, image::ppJPEG, image::ppBMP, image::ppPCX,
                                        image::ppPNG, image::ppTIFF, image::ppJ2000};

enum ViewMode { kModeZoom = 0, kModeAutoFit = 1, kModeText = 2 };

template <typename T>
T* Named(const char* name, QWidget* parent = nullptr) {
  auto* widget = new T(parent);
  widget->setObjectName(name);
  return widget;
}

QString FolderWithSeparator(const QString& fileName) {
  return QDir::toNativeSeparators(QFileInfo(fileName).absolutePath() + QDir::separator());
}

}  // namespace

MainWindow::MainWindow(platform::SettingsLocation settings, QWidget* parent)
    : QMainWindow(parent), settings_(std::move(settings)) {
  setObjectName("MainWindow");
  resize(kDesignWidth, kDesignHeight);
  BuildLayout();
  ConnectHandlers();
  SetChineseCaptions();
  ReadSettings();
  pictureView_->setToolTip({});
  view_.ClearPicture();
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

  folderModel_ = new QFileSystemModel(this);
  folderModel_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  folderModel_->setRootPath(QDir::rootPath());
  shellTree_ = Named<QTreeView>("ShellTreeView1");
  shellTree_->setModel(folderModel_);
  for (int column = 1; column < folderModel_->columnCount(); ++column) shellTree_->hideColumn(column);
  shellTree_->setHeaderHidden(true);
  shellTree_->setMinimumWidth(kFolderTreeWidth);
  shellTree_->setCurrentIndex(folderModel_->index(QDir::homePath()));
  splitter1->addWidget(shellTree_);

  fileModel_ = new QFileSystemModel(this);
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
  connect(selectButtons_, &QButtonGroup::idClicked, this, &MainWindow::SelectRadioGroupClick);
  connect(shellTree_->selectionModel(), &QItemSelectionModel::currentChanged, this, &MainWindow::ShellTreeView1Change);
  connect(fileList_->selectionModel(), &QItemSelectionModel::currentChanged, this, &MainWindow::FileListBox1Change);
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
    pictureView_->viewport()->update();
    UpdateButtonStates();
  };
  view_.OnUpdate = [this] { pictureView_->viewport()->update(); };
}

void MainWindow::SetChineseCaptions() {
  const auto set = [this](const char* name, const char* text) {
    if (auto* button = findChild<QAbstractButton*>(name)) button->setText(QString::fromUtf8(text));
    else if (auto* label = findChild<QLabel*>(name)) label->setText(QString::fromUtf8(text));
    else if (auto* box = findChild<QGroupBox*>(name)) box->setTitle(QString::fromUtf8(text));
  };
  QApplication::setApplicationName("Lumastamp");
  setWindowTitle("Lumastamp");
  set("GroupBox2", "源图片");
  copyrightLabel_->setText("版权");
  copyrightEdit_->setToolTip("编辑版权信息");
  set("GroupBox1", "版权");
  set("ButtonAddCopyright", "添加版权");
  set("GroupBox4", "常规参数");
  set("CheckBoxAddFrame", "给图像加框");
  set("CheckBoxCopyrightInMargin", "版权信息加在图像下方空白处");
  set("GroupBox3", "目标参数");
  set("SelectRadioGroup", "选择");
  const char* items[] = {"放大", "自动匹配", "文本"};
  for (int item = 0; item < 3; ++item) selectButtons_->button(item)->setText(QString::fromUtf8(items[item]));
  set("Label1", "文本颜色");
  selectButtons_->button(kModeAutoFit)->setChecked(true);
  SelectRadioGroupClick();
  set("CheckBoxUseObjects", "使用对象");
  set("CheckBoxAddSoftShadow", "添加软阴影");
  set("CheckBoxAntialiasText", "平滑文本");
  auto* memo1 = findChild<QPlainTextEdit*>("Memo1");
  memo1->clear();
  memo1->appendPlainText("添加边框后,图像的高度和宽度增加200像素");
  memo1->document()->setDefaultTextOption(QTextOption(Qt::AlignCenter));
  set("ButtonMerge", "合并");
  set("ButtonSaveAs", "另存为");
  buttonSaveAs_->setToolTip("另存前,请确认进行了合并,否则不会保存标记内容.");
  set("Button3", "关闭");
  set("ButtonAbout", "关于");
  set("ButtonHomePage", "主页");
  set("Label2", "注意:(1)添加版权信息后,可以使用鼠标拖放来改变位置。");
  set("Label3", "(2)还可以使用鼠标来改变框架和字体大小。");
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

void MainWindow::WriteSettings() {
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
  if (!SaveSettings(settings_, settings, error)) qWarning("lumastamp: %s", error.c_str());
}

// ------------------------------------------------------------------ events

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  UpdateButtonStates();
  shellTree_->setFocus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  WriteSettings();
  event->accept();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) view_.ObjectHitDistance = kObjectHitDistance;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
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
    while (objects.SelectedObjectsCount() > 0) objects.DeleteObject(objects.ObjectAt(0));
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

void MainWindow::ShowFolder(const QString& folder) {
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
  fileList_->setRootIndex(fileModel_->setRootPath(folder));
}

void MainWindow::FileListBox1Change() {
  const QModelIndex current = fileList_->currentIndex();
  if (current.isValid()) OpenPicture(fileModel_->filePath(current));
}

void MainWindow::OpenPicture(const QString& fileName) {
  UpdatePictureRules();
  const QFileInfo info(fileName);
  const BusyCursor busy;
  if (!info.isFile()) {
    currentFileName_ = info.absoluteFilePath();
    setWindowTitle("Lumastamp - " + FolderWithSeparator(currentFileName_));
    SetStatus(0, info.fileName());
    return;
  }
  progressBar_->show();
  image::ImageIO io;
  io.Params() = ioParams_;
  io.OnProgress = [this](void*, int percent) { PictureViewProgress(percent); };
  io.LoadFromFile(info.absoluteFilePath().toStdString());
  progressBar_->hide();
  const bool decoded = !io.Image()->IsEmpty();
  // What a reader managed to decode is shown even when it stopped early; a
  // file that gave nothing leaves the previous picture and its name alone,
  // so nothing is stamped or saved under a name it does not belong to.
  if (decoded) {
    currentFileName_ = info.absoluteFilePath();
    setWindowTitle("Lumastamp - " + FolderWithSeparator(currentFileName_));
    SetStatus(0, info.fileName());
    view_.TakePicture(*io.Image());
    ioParams_ = io.Params();
    pictureView_->Fit();
    UpdatePictureRules();
    ShowPictureSize();
  }
  if (io.Aborting || !io.LastError().empty() || !decoded)
    ShowError(io.LastError().empty() ? info.fileName() + ": cannot be read" : QString::fromStdString(io.LastError()));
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
    return;
  }
  pictureView_->viewport()->update();
  RewriteZoomCaption();
}

void MainWindow::RewriteZoomCaption() {
  selectButtons_->button(kModeZoom)->setText(QString::asprintf("放大 (%-4.2f%%)", pictureView_->ZoomPercent()));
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
  stamping::ApplyTextSettings(view_, Options());
  pictureView_->viewport()->update();
}

void MainWindow::ButtonAddCopyrightClick() {
  if (!QFileInfo(currentFileName_).isFile()) return;
  if (view_.IsEmptyView()) return;
  stamping::StampResult result;
  {
    const BusyCursor busy;
    stamping::StampOptions options = Options();
    result = stamping::AddCopyright(view_, options, [this](const std::string& step) {
      SetStatus(1, QString::fromStdString(step));
      statusBar()->repaint();
    });
    if (result.ok && options.useObjects) {
      selectButtons_->button(kModeText)->setChecked(true);
      SelectRadioGroupClick();
    }
    pictureView_->PictureChanged();
    SetStatus(1, {});
    ShowPictureSize();
  }
  UpdateButtonStates();
  if (!result.ok) ShowError(QString::fromStdString(result.error));
}

void MainWindow::ButtonMergeClick() {
  std::string error;
  bool merged = false;
  {
    const BusyCursor busy;
    merged = stamping::MergeObjects(view_, checkAntialias_->isChecked(), error);
    pictureView_->PictureChanged();
  }
  UpdateButtonStates();
  if (!merged) ShowError(QString::fromStdString(error));
}

// ------------------------------------------------------------------ saving

void MainWindow::ButtonSaveAsClick() {
  QFileDialog dialog(this, {}, QFileInfo(currentFileName_).absolutePath(), kSaveFilter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("gif");
  dialog.selectFile({});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const int entry = int(QString(kSaveFilter).split(";;").indexOf(dialog.selectedNameFilter())) + 1;
  SaveAsFromEntry(dialog.selectedFiles().front(), entry);
}

bool MainWindow::SaveAsFromEntry(const QString& fileName, int filterEntry) {
  if (filterEntry < 1 || filterEntry > int(std::size(kSavePages))) return false;
  image::ImageIO io(&view_.Picture());
  io.Params() = ioParams_;
  if (!DoPreviews(io, kSavePages[filterEntry - 1], this, SaveParamsRunner)) return false;
  ioParams_ = io.Params();
  return SaveAs(fileName);
}

bool MainWindow::SaveAs(const QString& fileName) {
  const std::string target = fileName.toStdString();
  if (image::ImageIO::SaveFormatFor(target) == 0) {
    ShowError(QFileInfo(fileName).fileName() + ": no picture format is written with this extension");
    return false;
  }
  image::ImageIO io(&view_.Picture());
  io.Params() = ioParams_;
  {
    const BusyCursor busy;
    progressBar_->show();
    io.OnProgress = [this](void*, int percent) { PictureViewProgress(percent); };
    io.SaveToFile(target);
    progressBar_->hide();
  }
  // A failed save must not look like a saved one: panel 0 keeps its name.
  if (io.Aborting || !io.LastError().empty()) {
    ShowError(io.LastError().empty() ? fileName + ": cannot be written" : QString::fromStdString(io.LastError()));
    return false;
  }
  ioParams_ = io.Params();
  SetStatus(0, QFileInfo(fileName).fileName());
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

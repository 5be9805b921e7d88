// The main window: browse to a picture, stamp the copyright notice on it,
// merge the text objects and save the result.
#pragma once

#include <QFileSystemModel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QString>
#include <memory>
#include <string>
#include <vector>
#include <functional>

#include "app/stamping/stamping.h"
#include "app/window/file_icons.h"
#include "app/window/file_jobs.h"
#include "app/window/save_params_dialog.h"
#include "image/io_params.h"
#include "marking/vector_view.h"
#include "platform/settings_location.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QGroupBox;
class QListView;
class QTreeView;

namespace lumastamp::window {

class BusyCursor;
class PictureWidget;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The settings are read now and written when the window closes.
  explicit MainWindow(platform::SettingsLocation settings, QWidget* parent = nullptr);
  // One file read and written.
  explicit MainWindow(const std::string& settingsPath, QWidget* parent = nullptr)
      : MainWindow(platform::SettingsAt(settingsPath), parent) {}
  ~MainWindow() override;

  marking::VectorView& View() { return view_; }
  const QString& CurrentFileName() const { return currentFileName_; }
  QString StatusPanel(int index) const;

  // The steps behind the file list, the buttons and the save dialog, callable
  // without the dialogs so a file argument and tests take the same road.
  // Opening, showing a folder and stamping look at the file system first,
  // on a worker thread: each finishes once the answer is back.
  void OpenPicture(const QString& fileName);
  void ShowFolder(const QString& folder);
  void ShowFolderInTree(const QString& folder);
  // True while one of those waits for the file system.
  bool WaitingForFiles() const;
  // Looks at paths for the workers; tests put a slow file system here.
  PathProbe ProbePath = StatPath;
  // The save dialog's answer: filter entry (from 1) gives the parameter
  // page, the name's extension the writer.
  bool SaveAsFromEntry(const QString& fileName, int filterEntry);
  // Writes with the loaded picture's parameters, without the dialog.
  bool SaveAs(const QString& fileName);
  // Shows the save-parameter dialog; tests answer it instead of a user.
  DialogRunner SaveParamsRunner;
  // The parameters the last save wrote with.
  const image::IOParams& SaveParams() const { return ioParams_; }

  void ButtonAddCopyrightClick();
  void ButtonMergeClick();
  void UpdateButtonStates();

  // Unsaved work: a stamp, a merge or an object edit since the picture was
  // loaded or last saved (floating objects are never in a saved file).
  bool HasUnsavedWork() const;
  // Asks Save / Discard / Cancel when there is unsaved work; true when the
  // picture may be dropped now.
  bool MayDiscardWork();
  // Takes back the last stamp, merge or object edit; false when none is left.
  bool Undo();
  // Answers the discard question (tests answer for the user); returns the
  // button chosen.
  std::function<int(QMessageBox& question)> QuestionRunner;
  // Chooses the save name and filter entry (from 1) instead of the file
  // dialog; false cancels.
  std::function<bool(QString& fileName, int& filterEntry)> SaveNameRunner;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildLayout();
  QWidget* BuildLeftColumn();
  QWidget* BuildSourceBox();
  QWidget* BuildCopyrightBox();
  QWidget* BuildBottomPanel();
  void BuildStatusBar();
  void ConnectHandlers();
  void SetChineseCaptions();
  void ReadSettings();
  // The error text when the file could not be written, else empty.
  QString WriteSettings();
  void KeepOnScreen();

  bool FormKeyDown(int key);
  bool IsTypingText() const;
  void ShellTreeView1Change();
  void FileListBox1Change();
  void PictureRead(const QString& path, const PathFacts& facts, image::ImageIO& io);
  void ListFolder(const QString& folder);
  void MoveTreeTo(const QString& folder);
  void StampCurrentPicture();
  QModelIndex ListedIndexOf(const QString& fileName) const;
  void ShowStillWaiting(const QString& what);
  void SelectRadioGroupClick();
  void RewriteZoomCaption();
  void PictureViewProgress(int percent);
  bool ButtonSaveAsClick();
  bool SaveWith(const QString& fileName, const image::IOParams& params);
  void ButtonAboutClick();
  void ButtonHomePageClick();
  void CheckBoxUseObjectsClick();
  void ApplyTextSettings();
  void UpdatePictureRules();
  void ShowError(const QString& message);
  void SetStatus(int panel, const QString& text);
  void ShowLoadWarnings(const std::vector<std::string>& warnings);
  void ShowPictureSize();
  stamping::StampOptions Options() const;

  // The picture as it was before a stamp or a merge, kept beside the
  // object snapshot saved with it (same serial): undoing that snapshot
  // brings the picture back too.
  struct PictureStep {
    std::uint64_t objectsSerial = 0;
    std::unique_ptr<image::ImageBuffer> picture;
  };
  // Starts an undoable change of the picture; false when no snapshot could
  // be saved. EndPictureStep(false) drops it again.
  void BeginPictureStep();
  void EndPictureStep(bool changed);
  void ForgetStaleSteps();
  void ResetHistory();
  void RestoreListSelection();
  void FileListBoxClicked(const QModelIndex& index);
  void MarkModified();

  // Reading a picture, listing a folder, moving the tree to a folder,
  // checking the file before a stamp: each its own kind of job, so one does
  // not cancel another (the tree choosing its first row when it takes the
  // focus must not cancel the move to the home folder).
  FileJobs* openJob_ = nullptr;
  FileJobs* folderJob_ = nullptr;
  FileJobs* treeJob_ = nullptr;
  FileJobs* stampJob_ = nullptr;
  std::unique_ptr<BusyCursor> openingCursor_;
  QString waitingMessage_;
  std::vector<PictureStep> pictureSteps_;
  bool modified_ = false;
  bool inStep_ = false;       // inside a stamp or merge: its own changes are one step
  bool syncingList_ = false;  // the list follows the picture: no load
  bool treeFollows_ = false;  // the tree keeps the folder it was moved to in view
  QPersistentModelIndex currentBeforePress_;

  platform::SettingsLocation settings_;
  bool settingsWritten_ = false;
  marking::VectorView view_;
  QString currentFileName_;
  // What the last load found: each save starts from it.
  image::IOParams loadedParams_;
  // What the last save wrote with.
  image::IOParams ioParams_;

  // The models' gatherer threads ask the provider: it outlives them, so
  // both are members (destroyed in reverse order), not children.
  std::unique_ptr<EntryIconProvider> iconProvider_;
  std::unique_ptr<QFileSystemModel> folderModelOwner_;
  std::unique_ptr<QFileSystemModel> fileModelOwner_;
  QFileSystemModel* folderModel_ = nullptr;
  QFileSystemModel* fileModel_ = nullptr;
  QTreeView* shellTree_ = nullptr;
  QListView* fileList_ = nullptr;
  QLineEdit* copyrightEdit_ = nullptr;
  QLabel* copyrightLabel_ = nullptr;
  QPushButton* buttonAddCopyright_ = nullptr;
  QCheckBox* checkAddFrame_ = nullptr;
  QCheckBox* checkInMargin_ = nullptr;
  QComboBox* colorBox_ = nullptr;
  QCheckBox* checkUseObjects_ = nullptr;
  QCheckBox* checkSoftShadow_ = nullptr;
  QCheckBox* checkAntialias_ = nullptr;
  QPushButton* buttonMerge_ = nullptr;
  QGroupBox* selectRadioGroup_ = nullptr;
  QButtonGroup* selectButtons_ = nullptr;
  QPushButton* buttonSaveAs_ = nullptr;
  PictureWidget* pictureView_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* statusPanels_[6] = {};
};

}  // namespace lumastamp::window

// The main window: browse to a picture, stamp the copyright notice on it,
// merge the text objects and save the result.
#pragma once

#include <QMainWindow>
#include <QString>
#include <memory>
#include <string>

#include "app/stamping/stamping.h"
#include "app/window/save_params_dialog.h"
#include "image/io_params.h"
#include "marking/vector_view.h"
#include "platform/settings_location.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QGroupBox;
class QListView;
class QTreeView;

namespace lumastamp::window {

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
  void OpenPicture(const QString& fileName);
  void ShowFolder(const QString& folder);
  // The save dialog's answer: filter entry (from 1) gives the parameter
  // page, the name's extension the writer.
  bool SaveAsFromEntry(const QString& fileName, int filterEntry);
  // Writes with the parameters as they stand, without the dialog.
  bool SaveAs(const QString& fileName);
  // Shows the save-parameter dialog; tests answer it instead of a user.
  DialogRunner SaveParamsRunner;
  const image::IOParams& SaveParams() const { return ioParams_; }

  void ButtonAddCopyrightClick();
  void ButtonMergeClick();
  void UpdateButtonStates();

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
  void WriteSettings();
  void KeepOnScreen();

  bool FormKeyDown(int key);
  bool IsTypingText() const;
  void ShellTreeView1Change();
  void FileListBox1Change();
  void SelectRadioGroupClick();
  void RewriteZoomCaption();
  void PictureViewProgress(int percent);
  void ButtonSaveAsClick();
  void ButtonAboutClick();
  void ButtonHomePageClick();
  void CheckBoxUseObjectsClick();
  void ApplyTextSettings();
  void UpdatePictureRules();
  void ShowError(const QString& message);
  void SetStatus(int panel, const QString& text);
  void ShowPictureSize();
  stamping::StampOptions Options() const;

  platform::SettingsLocation settings_;
  bool settingsWritten_ = false;
  marking::VectorView view_;
  QString currentFileName_;
  // The I/O parameter record: what the last load found and what the next
  // save writes; the save-parameter dialog edits it.
  image::IOParams ioParams_;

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

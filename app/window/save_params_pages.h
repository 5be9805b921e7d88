// The pages of the save-parameter dialog: one per written format, each
// showing the few choices the program offers for it and mapping them to and
// from the fields of a parameter record.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/io_params.h"

namespace lumastamp::window {

class SaveParamsPage : public QWidget {
  Q_OBJECT

 public:
  SaveParamsPage(std::uint16_t pageBit, int fileType, QWidget* parent) : QWidget(parent), pageBit_(pageBit), fileType_(fileType) {}

  std::uint16_t PageBit() const { return pageBit_; }
  // The format the record is set to when this page is confirmed.
  int FileType() const { return fileType_; }
  // The record's values into the controls, and the controls' into a record.
  virtual void Load(const image::IOParams& params) = 0;
  virtual void Store(image::IOParams& params) const = 0;

 signals:
  void Changed();

 protected:
  // Connects a control's change signal to Changed.
  template <typename Control, typename Signal>
  Control* Watch(Control* control, Signal signal) {
    connect(control, signal, this, &SaveParamsPage::Changed);
    return control;
  }

 private:
  std::uint16_t pageBit_;
  int fileType_;
};

// Every page the dialog can show, in tab order, for the bits in `pages`
// (ppAll = every page).
std::vector<SaveParamsPage*> MakeSaveParamsPages(std::uint16_t pages, QWidget* parent);
// The page bit of a format code (0 when it has none).
std::uint16_t PageOfFileType(int fileType);

}  // namespace lumastamp::window

#include "app/window/save_params_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/window/busy_cursor.h"
#include "image/stream.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::window {

namespace {

// Choices usually come in bursts (a slider dragged): encode once they rest.
constexpr int kPreviewDelayMs = 250;
// The page area's height in inches; the dialog is 3.75 times as wide.
constexpr double kPageAreaInches = 1.2708;
constexpr double kDialogWidthFactor = 3.75;
constexpr int kPreviewSide = 240;

QImage ToQImage(const image::ImageBuffer& picture) {
  if (picture.IsEmpty()) return {};
  image::ImageBuffer copy;
  copy.Assign(picture);
  copy.SetPixelFormat(image::pf24RGB);
  platform::PlatformBitmap* bitmap = copy.PlatformBitmap();
  return bitmap != nullptr ? bitmap->Native().copy() : QImage();
}

QString Bytes(std::int64_t count) { return QLocale::system().formattedDataSize(count, 1, QLocale::DataSizeTraditionalFormat); }

}  // namespace

SaveParamsDialog::SaveParamsDialog(image::ImageIO& io, std::uint16_t pages, QWidget* parent)
    : QDialog(parent), io_(io) {
  setObjectName("SaveParamsDialog");
  setWindowTitle("Save parameters");
  setModal(true);
  // The writers see a 24-bit picture (bilevel ones stay bilevel); the
  // conversion is made on a copy so cancelling leaves the picture alone.
  picture_.Assign(*io.Image());
  if (picture_.PixelFormat() != image::pf24RGB && picture_.PixelFormat() != image::pf1g)
    picture_.SetPixelFormat(image::pf24RGB);
  const std::int64_t pixels = std::int64_t(picture_.Width()) * picture_.Height();
  sizeBefore_ = picture_.PixelFormat() == image::pf1g ? (pixels + 7) / 8 : pixels * 3;

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("Pages");
  pages_ = MakeSaveParamsPages(pages, tabs_);
  for (SaveParamsPage* page : pages_) {
    page->Load(io.Params());
    const image::FileFormatInfo* format = image::FindFormatByType(page->FileType());
    tabs_->addTab(page, format != nullptr ? QString::fromStdString(format->FullName) : QString());
    connect(page, &SaveParamsPage::Changed, this, &SaveParamsDialog::SchedulePreview);
  }
  SelectPage(PageOfFileType(io.Params().FileType));
  connect(tabs_, &QTabWidget::currentChanged, this, &SaveParamsDialog::SchedulePreview);

  sizeLabel_ = new QLabel(this);
  sizeLabel_->setObjectName("Sizes");
  previewLabel_ = new QLabel(this);
  previewLabel_->setObjectName("Preview");
  previewLabel_->setFixedSize(kPreviewSide, kPreviewSide);
  previewLabel_->setAlignment(Qt::AlignCenter);
  previewLabel_->setFrameShape(QFrame::StyledPanel);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* left = new QVBoxLayout;
  const int pageArea = int(kPageAreaInches * logicalDpiY());
  tabs_->setMinimumHeight(pageArea);
  left->addWidget(tabs_, 1);
  left->addWidget(sizeLabel_);
  auto* columns = new QHBoxLayout;
  columns->addLayout(left, 1);
  columns->addWidget(previewLabel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns, 1);
  layout->addWidget(buttons);
  setMinimumWidth(std::max(int(kDialogWidthFactor * pageArea), kPreviewSide * 2));

  previewTimer_.setSingleShot(true);
  previewTimer_.setInterval(kPreviewDelayMs);
  connect(&previewTimer_, &QTimer::timeout, this, &SaveParamsDialog::UpdatePreview);
  sizeLabel_->setText(QString("Before: %1").arg(Bytes(sizeBefore_)));
  previewTimer_.start(0);
}

SaveParamsPage* SaveParamsDialog::CurrentPage() const { return qobject_cast<SaveParamsPage*>(tabs_->currentWidget()); }

bool SaveParamsDialog::SelectPage(std::uint16_t pageBit) {
  for (SaveParamsPage* page : pages_)
    if (page->PageBit() == pageBit) {
      tabs_->setCurrentWidget(page);
      return true;
    }
  return false;
}

void SaveParamsDialog::SchedulePreview() {
  sizeLabel_->setText(QString("Before: %1    After: ...").arg(Bytes(sizeBefore_)));
  previewTimer_.start();
}

void SaveParamsDialog::UpdatePreview() {
  previewTimer_.stop();
  SaveParamsPage* page = CurrentPage();
  if (page == nullptr) return;
  const BusyCursor busy;
  // Writers may convert the buffer they are given: each encoding gets its own copy.
  image::ImageBuffer work;
  work.Assign(picture_);
  image::ImageIO encoder(&work);
  encoder.Params() = io_.Params();
  page->Store(encoder.Params());
  image::MemoryStream encoded;
  encoder.SaveToStream(encoded, page->FileType());
  if (encoder.Aborting || !encoder.LastError().empty()) {
    sizeAfter_ = -1;
    previewError_ = encoder.LastError().empty() ? "the picture cannot be written this way" : encoder.LastError();
    preview_ = QImage();
    ShowPreview();
    return;
  }
  sizeAfter_ = encoded.Size();
  previewError_.clear();
  image::MemoryStream written(encoded.TakeBytes());
  image::ImageIO decoder;
  decoder.LoadFromStream(written);
  preview_ = ToQImage(*decoder.Image());
  if (preview_.isNull()) previewError_ = decoder.LastError().empty() ? "the written picture cannot be read back" : decoder.LastError();
  ShowPreview();
}

void SaveParamsDialog::ShowPreview() {
  if (sizeAfter_ < 0) sizeLabel_->setText(QString("Before: %1    After: -").arg(Bytes(sizeBefore_)));
  else sizeLabel_->setText(QString("Before: %1    After: %2").arg(Bytes(sizeBefore_), Bytes(sizeAfter_)));
  if (preview_.isNull()) {
    previewLabel_->setPixmap({});
    previewLabel_->setText(QString::fromStdString(previewError_));
    return;
  }
  previewLabel_->setPixmap(QPixmap::fromImage(preview_.scaled(previewLabel_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void SaveParamsDialog::accept() {
  if (SaveParamsPage* page = CurrentPage()) {
    page->Store(io_.Params());
    io_.Params().FileType = page->FileType();
  }
  QDialog::accept();
}

bool DoPreviews(image::ImageIO& io, std::uint16_t pages, QWidget* parent, const DialogRunner& run) {
  if (io.Image() == nullptr || io.Image()->IsEmpty()) return false;
  std::uint16_t set = pages;
  if ((set & image::ppCurrent) != 0) set = std::uint16_t((set & ~image::ppCurrent) | PageOfFileType(io.Params().FileType));
  if (set == 0) return false;
  SaveParamsDialog dialog(io, set, parent);
  if (dialog.Pages().empty()) return false;
  const int answer = run ? run(dialog) : dialog.exec();
  return answer == QDialog::Accepted;
}

}  // namespace lumastamp::window

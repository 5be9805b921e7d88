/*
 * Lets the user choose save parameters on one page per file type, with an estimated saved size and
 * a preview decoded from the encoded bytes. The constructor prepares what gets encoded: for large
 * 24-bit pictures, a central crop plus two tile mosaics; otherwise a copy, converted to 24-bit
 * unless it is bilevel. Page changes and tab switches restart a single-shot timer. UpdatePreview
 * encodes with the current page through EncodedSize, extrapolates the size for sampled pictures,
 * decodes the bytes for display, and ShowPreview fills the labels. Only accept writes the page's
 * settings and file type into the ImageIO, and DoPreviews builds the page set and runs the dialog.
 */
#include "app/window/save_params_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>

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
// Side of the square preview label in pixels; the dialog is also at least twice this wide.
constexpr int kPreviewSide = 240;

// The conversion runs on a copy, so the caller's buffer keeps its format. copy() gives an image
// that outlives the bitmap destroyed with `copy`.
QImage ToQImage(const image::ImageBuffer& picture) {
  if (picture.IsEmpty()) return {};
  image::ImageBuffer copy;
  copy.Assign(picture);
  copy.SetPixelFormat(image::pf24RGB);
  platform::PlatformBitmap* bitmap = copy.PlatformBitmap();
  return bitmap != nullptr ? bitmap->Native().copy() : QImage();
}

// Pictures with more pixels than this are sized from samples.
constexpr std::int64_t kSampleAbove = std::int64_t(1) << 21;
// Tiles are whole 16 x 16 JPEG blocks at the same place in the block grid
// as in the picture, so a tile codes as it would in the whole.
constexpr int kTile = 64;
// Crop and tile origins are rounded down to multiples of this value.
constexpr int kBlockAlign = 16;
// With full 64-pixel tiles, the large mosaic is 1024 x 1024 and the small one 512 x 512.
constexpr int kLargeGrid = 16, kSmallGrid = 8;
constexpr int kPreviewCrop = 512;

// Copies a w x h area of a 24-bit picture from (left, top) into `to` at (x, y).
void CopyArea(const image::ImageBuffer& from, int left, int top, int w, int h, image::ImageBuffer& to, int x, int y) {
  // Three bytes per pixel, one memcpy per row; the callers keep both areas inside 24-bit buffers.
  for (int row = 0; row < h; ++row)
    std::memcpy(to.Scanline(y + row) + 3 * std::size_t(x), from.Scanline(top + row) + 3 * std::size_t(left),
                3 * std::size_t(w));
}

// grid x grid tiles taken evenly over the picture, side by side.
void Mosaic(const image::ImageBuffer& picture, int grid, image::ImageBuffer& mosaic) {
  // Tiles shrink to the picture's own side when it is under 64.
  const int tileW = std::min(kTile, picture.Width()), tileH = std::min(kTile, picture.Height());
  mosaic.Allocate(grid * tileW, grid * tileH, image::pf24RGB);
  const auto origin = [](int i, int grid, int extent, int tile) {
    // Tile i is centred in the i-th of `grid` equal strips, kept inside, then aligned. Width 5000,
    // grid 16, i 0: centre 156, start 124, aligned to 112.
    const std::int64_t centre = (2 * std::int64_t(i) + 1) * extent / (2 * grid);
    const int at = int(std::clamp<std::int64_t>(centre - tile / 2, 0, extent - tile));
    return at - at % kBlockAlign;
  };
  for (int gy = 0; gy < grid; ++gy)
    for (int gx = 0; gx < grid; ++gx)
      CopyArea(picture, origin(gx, grid, picture.Width(), tileW), origin(gy, grid, picture.Height(), tileH), tileW, tileH,
               mosaic, gx * tileW, gy * tileH);
}

// One decimal place, traditional units, in the system locale.
QString Bytes(std::int64_t count) { return QLocale::system().formattedDataSize(count, 1, QLocale::DataSizeTraditionalFormat); }

}  // namespace

SaveParamsDialog::SaveParamsDialog(image::ImageIO& io, std::uint16_t pages, QWidget* parent)
    : QDialog(parent), io_(io) {
  setObjectName("SaveParamsDialog");
  setWindowTitle("Save parameters");
  setModal(true);
  // The writers see a 24-bit picture (bilevel ones stay bilevel); the
  // conversion is made on a copy so cancelling leaves the picture alone.
  const image::ImageBuffer& source = *io.Image();
  pixels_ = std::int64_t(source.Width()) * source.Height();
  // Sampling is used only for 24-bit pictures over 2^21 (2,097,152) pixels; the others are encoded
  // whole.
  if (pixels_ > kSampleAbove && source.PixelFormat() == image::pf24RGB) {
    Mosaic(source, kLargeGrid, sample_);
    Mosaic(source, kSmallGrid, smallSample_);
    const int cropW = std::min(kPreviewCrop, source.Width()), cropH = std::min(kPreviewCrop, source.Height());
    const int left = (source.Width() - cropW) / 2, top = (source.Height() - cropH) / 2;
    picture_.Allocate(cropW, cropH, image::pf24RGB);
    // Aligning left and top down keeps the crop inside the picture and on the picture's 16-pixel
    // grid.
    CopyArea(source, left - left % kBlockAlign, top - top % kBlockAlign, cropW, cropH, picture_, 0, 0);
  } else {
    picture_.Assign(source);
    if (picture_.PixelFormat() != image::pf24RGB && picture_.PixelFormat() != image::pf1g)
      picture_.SetPixelFormat(image::pf24RGB);
  }
  // Raw size: a bilevel 1000 x 1000 picture is 125,000 bytes, a 24-bit one 3,000,000.
  sizeBefore_ = source.PixelFormat() == image::pf1g ? (pixels_ + 7) / 8 : pixels_ * 3;

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("Pages");
  pages_ = MakeSaveParamsPages(pages, tabs_);
  for (SaveParamsPage* page : pages_) {
    // Every page starts from the ImageIO's current parameters.
    page->Load(io.Params());
    const image::FileFormatInfo* format = image::FindFormatByType(page->FileType());
    // A file type with no known format gets an empty tab title.
    tabs_->addTab(page, format != nullptr ? QString::fromStdString(format->FullName) : QString());
    connect(page, &SaveParamsPage::Changed, this, &SaveParamsDialog::SchedulePreview);
  }
  // Opens on the page of the current file type, if there is one.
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
  // At 96 dpi the page area is int(121.99) = 121 pixels high, and the minimum width is max(453,
  // 480) = 480.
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
  // The first preview is computed once the event loop runs, not inside the constructor.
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
  // The "..." stays until the delayed encoding finishes.
  sizeLabel_->setText(QString("Before: %1    After: ...").arg(Bytes(sizeBefore_)));
  previewTimer_.start();
}

void SaveParamsDialog::UpdatePreview() {
  previewTimer_.stop();
  SaveParamsPage* page = CurrentPage();
  if (page == nullptr) return;
  const BusyCursor busy;
  image::MemoryStream encoded;
  // The crop or whole picture gives the preview; when nothing is sampled, its size is the answer.
  const std::int64_t previewSize = EncodedSize(picture_, *page, &encoded);
  // On failure, EncodedSize has set previewError_, which ShowPreview displays in place of a
  // picture.
  if (previewSize < 0) {
    sizeAfter_ = -1;
    preview_ = QImage();
    ShowPreview();
    return;
  }
  sizeAfter_ = previewSize;
  if (Sampled()) {
    // size = fixed part + per-pixel cost x pixels, the two found from the
    // two mosaics.
    const std::int64_t large = EncodedSize(sample_, *page, nullptr);
    const std::int64_t small = EncodedSize(smallSample_, *page, nullptr);
    const std::int64_t largePixels = std::int64_t(sample_.Width()) * sample_.Height();
    const std::int64_t smallPixels = std::int64_t(smallSample_.Width()) * smallSample_.Height();
    // The check keeps the divisor positive. Example: 300,000 bytes for 1,048,576 pixels and 80,000
    // for 262,144 give about 0.28 bytes per pixel and a fixed part near 6,700, so 12,000,000
    // pixels come to about 3.36 million bytes.
    if (large < 0 || small < 0 || largePixels <= smallPixels) {
      sizeAfter_ = -1;
    } else {
      const double perPixel = double(large - small) / double(largePixels - smallPixels);
      const double fixed = std::max(0.0, double(large) - perPixel * double(largePixels));
      sizeAfter_ = std::llround(fixed + perPixel * double(pixels_));
    }
  }
  previewError_.clear();
  // Decoding the written bytes makes the preview show what the format's settings lose.
  image::MemoryStream written(encoded.TakeBytes());
  image::ImageIO decoder;
  decoder.LoadFromStream(written);
  preview_ = ToQImage(*decoder.Image());
  if (preview_.isNull()) previewError_ = decoder.LastError().empty() ? "the written picture cannot be read back" : decoder.LastError();
  ShowPreview();
}

// Parameters are copied from io_ and then overridden by the page, so io_ is untouched until
// accept. Without `bytes`, the encoding goes to a local stream and is discarded.
std::int64_t SaveParamsDialog::EncodedSize(const image::ImageBuffer& picture, SaveParamsPage& page,
                                           image::MemoryStream* bytes) {
  // Writers may convert the buffer they are given: each encoding gets its own copy.
  image::ImageBuffer work;
  work.Assign(picture);
  image::ImageIO encoder(&work);
  encoder.Params() = io_.Params();
  page.Store(encoder.Params());
  image::MemoryStream local;
  image::MemoryStream& encoded = bytes != nullptr ? *bytes : local;
  encoder.SaveToStream(encoded, page.FileType());
  if (!encoder.Ok()) {
    previewError_ = encoder.LastError().empty() ? "the picture cannot be written this way" : encoder.LastError();
    return -1;
  }
  return encoded.Size();
}

void SaveParamsDialog::ShowPreview() {
  if (sizeAfter_ < 0) sizeLabel_->setText(QString("Before: %1    After: -").arg(Bytes(sizeBefore_)));
  else sizeLabel_->setText(QString("Before: %1    After: %2").arg(Bytes(sizeBefore_), Bytes(sizeAfter_)));
  if (preview_.isNull()) {
    previewLabel_->setPixmap({});
    previewLabel_->setText(QString::fromStdString(previewError_));
    return;
  }
  // Scaled smoothly to fit the label, keeping the aspect ratio.
  previewLabel_->setPixmap(QPixmap::fromImage(preview_.scaled(previewLabel_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void SaveParamsDialog::accept() {
  if (SaveParamsPage* page = CurrentPage()) {
    // Only here, on OK, are the page's settings and file type written back into the ImageIO.
    page->Store(io_.Params());
    io_.Params().FileType = page->FileType();
  }
  QDialog::accept();
}

// True only when the dialog is accepted. It is false with no picture, an empty page set, no pages
// made, or cancel.
bool DoPreviews(image::ImageIO& io, std::uint16_t pages, QWidget* parent, const DialogRunner& run) {
  if (io.Image() == nullptr || io.Image()->IsEmpty()) return false;
  std::uint16_t set = pages;
  // The ppCurrent bit is replaced by the page bit of the ImageIO's current file type.
  if ((set & image::ppCurrent) != 0) set = std::uint16_t((set & ~image::ppCurrent) | PageOfFileType(io.Params().FileType));
  if (set == 0) return false;
  SaveParamsDialog dialog(io, set, parent);
  if (dialog.Pages().empty()) return false;
  // A given runner is used in place of exec.
  const int answer = run ? run(dialog) : dialog.exec();
  return answer == QDialog::Accepted;
}

}  // namespace lumastamp::window

/*
 * Wraps a QImage behind a handle that keeps Qt out of callers' headers, and translates between the
 * five BitmapFormat values and their Qt formats; any other Qt format reads back as None. Create
 * builds the new image on its own and replaces the held one only on success, so a failed Create or
 * Resize leaves the old pixels in place. Mono and Indexed8 bitmaps start with a colour table so
 * their indexes mean something.
 */
#include "platform/platform_bitmap.h"

#include <QImage>
#include <algorithm>
#include <cstring>

namespace lumastamp::platform {

namespace {

QImage::Format ToQt(BitmapFormat f) {
  switch (f) {
    case BitmapFormat::Mono: return QImage::Format_Mono;
    case BitmapFormat::Indexed8: return QImage::Format_Indexed8;
    case BitmapFormat::Gray8: return QImage::Format_Grayscale8;
    case BitmapFormat::Bgr24: return QImage::Format_BGR888;
    case BitmapFormat::Rgb32: return QImage::Format_RGB32;
    case BitmapFormat::None: break;
  }
  return QImage::Format_Invalid;
}

BitmapFormat FromQt(QImage::Format f) {
  switch (f) {
    case QImage::Format_Mono: return BitmapFormat::Mono;
    case QImage::Format_Indexed8: return BitmapFormat::Indexed8;
    case QImage::Format_Grayscale8: return BitmapFormat::Gray8;
    case QImage::Format_BGR888: return BitmapFormat::Bgr24;
    case QImage::Format_RGB32: return BitmapFormat::Rgb32;
    default: return BitmapFormat::None;
  }
}

// Mono gets black at index 0 and white at index 1; Indexed8 gets a grey ramp where index i is grey
// level i, so index 128 is qRgb(128,128,128). Other formats keep no table.
void InitColorTable(QImage& image, BitmapFormat format) {
  if (format == BitmapFormat::Mono) {
    image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  } else if (format == BitmapFormat::Indexed8) {
    QList<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    image.setColorTable(table);
  }
}

}  // namespace

PlatformBitmap::PlatformBitmap() : image_(std::make_unique<QImage>()) {}
PlatformBitmap::~PlatformBitmap() = default;
PlatformBitmap::PlatformBitmap(PlatformBitmap&&) noexcept = default;
PlatformBitmap& PlatformBitmap::operator=(PlatformBitmap&&) noexcept = default;

bool PlatformBitmap::Create(int width, int height, BitmapFormat format) {
  // A moved-from bitmap holds no QImage at all; Create gives it a fresh one first, so it is usable
  // again even if this request is then rejected.
  if (!image_) image_ = std::make_unique<QImage>();
  if (width < 1 || height < 1 || format == BitmapFormat::None) return false;
  QImage image(width, height, ToQt(format));
  // QImage comes back null when it cannot allocate the size, and returning here keeps the previous
  // image.
  if (image.isNull()) return false;
  InitColorTable(image, format);
  *image_ = std::move(image);
  return true;
}

void PlatformBitmap::Reset() {
  if (image_) *image_ = QImage();
}

bool PlatformBitmap::Resize(int width, int height) {
  if (width < 1 || height < 1 || IsNull()) return false;
  QImage resized(width, height, image_->format());
  if (resized.isNull()) return false;
  // Copying the table keeps indexed pixels meaning the same colours after the copy.
  resized.setColorTable(image_->colorTable());
  const int rows = std::min(height, image_->height());
  // Rows are copied up to the narrower stride: shrinking a Bgr24 bitmap from 100 to 50 pixels
  // copies 152 bytes per row (150 rounded to a 4-byte line).
  const qsizetype bytes = std::min(resized.bytesPerLine(), image_->bytesPerLine());
  for (int y = 0; y < rows; ++y) std::memcpy(resized.scanLine(y), image_->constScanLine(y), size_t(bytes));
  *image_ = std::move(resized);
  return true;
}

int PlatformBitmap::Width() const { return image_ ? image_->width() : 0; }
int PlatformBitmap::Height() const { return image_ ? image_->height() : 0; }
BitmapFormat PlatformBitmap::Format() const { return image_ ? FromQt(image_->format()) : BitmapFormat::None; }
bool PlatformBitmap::IsNull() const { return !image_ || image_->isNull(); }
std::int64_t PlatformBitmap::BytesPerLine() const { return image_ ? image_->bytesPerLine() : 0; }
// Neither overload checks the image or the row; the caller needs a non-null bitmap and a row in
// range.
std::uint8_t* PlatformBitmap::ScanLine(int row) { return image_->scanLine(row); }
const std::uint8_t* PlatformBitmap::ScanLine(int row) const { return image_->constScanLine(row); }

void PlatformBitmap::SetColor(int index, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (!IsNull() && index >= 0 && index < image_->colorCount()) image_->setColor(index, qRgb(r, g, b));
}

std::uint32_t PlatformBitmap::Color(int index) const {
  if (IsNull() || index < 0 || index >= image_->colorCount()) return 0;
  const QRgb c = image_->color(index);
  // Red lands in the low byte: an entry of qRgb(255, 0, 0) comes back as 0x0000FF.
  return std::uint32_t(qRed(c)) | (std::uint32_t(qGreen(c)) << 8) | (std::uint32_t(qBlue(c)) << 16);
}

// Needs a bitmap that holds a QImage, which a moved-from one does not until Create.
QImage& PlatformBitmap::Native() { return *image_; }
const QImage& PlatformBitmap::Native() const { return *image_; }

}  // namespace lumastamp::platform

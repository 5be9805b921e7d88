// The save-parameter dialog: a page per written format, the picture's size
// before and after compression (by encoding it to memory with the page's
// choices) and a preview of what the file will look like once decoded.
#pragma once

#include <QDialog>
#include <QImage>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/window/save_params_pages.h"
#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/stream.h"

class QLabel;
class QTabWidget;

namespace lumastamp::window {

class SaveParamsDialog : public QDialog {
  Q_OBJECT

 public:
  // Edits `io`'s parameter record; the picture is `io`'s image buffer.
  SaveParamsDialog(image::ImageIO& io, std::uint16_t pages, QWidget* parent);

  const std::vector<SaveParamsPage*>& Pages() const { return pages_; }
  SaveParamsPage* CurrentPage() const;
  bool SelectPage(std::uint16_t pageBit);

  // Encodes the picture with the current page's choices now (the dialog
  // otherwise waits until the choices stop changing).
  void UpdatePreview();
  std::int64_t SizeBefore() const { return sizeBefore_; }
  std::int64_t SizeAfter() const { return sizeAfter_; }  // -1 when the encoding failed
  const QImage& Preview() const { return preview_; }
  const std::string& PreviewError() const { return previewError_; }

  // OK: the showing page's values go into the record, with its format.
  void accept() override;

 private:
  void SchedulePreview();
  void ShowPreview();

  // Encodes `picture` with the page's choices into memory; -1 on failure.
  std::int64_t EncodedSize(const image::ImageBuffer& picture, SaveParamsPage& page, image::MemoryStream* bytes);
  bool Sampled() const { return !sample_.IsEmpty(); }

  image::ImageIO& io_;
  // Small pictures: a 24-bit (or bilevel) copy, encoded whole. Large 24-bit
  // ones are never copied whole: the sizes come from two mosaics of tiles
  // spread over the picture (a large and a small one, whose difference
  // separates the per-pixel cost from the file's fixed part), the preview
  // from a crop of its centre at full resolution.
  image::ImageBuffer picture_;
  image::ImageBuffer sample_, smallSample_;
  std::int64_t pixels_ = 0;
  std::vector<SaveParamsPage*> pages_;
  QTabWidget* tabs_ = nullptr;
  QLabel* sizeLabel_ = nullptr;
  QLabel* previewLabel_ = nullptr;
  QTimer previewTimer_;
  std::int64_t sizeBefore_ = 0;
  std::int64_t sizeAfter_ = -1;
  QImage preview_;
  std::string previewError_;
};

// Shows `dialog` and answers how it was closed; tests answer for the user.
using DialogRunner = std::function<int(SaveParamsDialog& dialog)>;

// The modal save-parameter dialog for the pages in `pages` (ppCurrent: the
// page of the record's format). True when the user confirmed it; false
// without a dialog when there is no picture or no page to show.
bool DoPreviews(image::ImageIO& io, std::uint16_t pages, QWidget* parent, const DialogRunner& run = {});

}  // namespace lumastamp::window

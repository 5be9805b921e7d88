// A drawing bitmap of the platform (a QImage underneath) that picture code can
// draw on with the platform's painter. This header stays free of Qt so that the
// layers above can hold one without depending on Qt's headers.
#pragma once

#include <cstdint>
#include <memory>

class QImage;

namespace lumastamp::platform {

enum class BitmapFormat : std::uint8_t { None, Mono, Indexed8, Gray8, Bgr24, Rgb32 };

class PlatformBitmap {
 public:
  PlatformBitmap();
  ~PlatformBitmap();
  PlatformBitmap(PlatformBitmap&&) noexcept;
  PlatformBitmap& operator=(PlatformBitmap&&) noexcept;
  PlatformBitmap(const PlatformBitmap&) = delete;
  PlatformBitmap& operator=(const PlatformBitmap&) = delete;

  // Creates a bitmap; false when the platform cannot hold it.
  bool Create(int width, int height, BitmapFormat format);
  void Reset();

  // Changes the size keeping the top-left pixels; new pixels are unspecified.
  bool Resize(int width, int height);

  int Width() const;
  int Height() const;
  BitmapFormat Format() const;
  bool IsNull() const;
  std::int64_t BytesPerLine() const;
  std::uint8_t* ScanLine(int row);
  const std::uint8_t* ScanLine(int row) const;

  // Colour table of Mono and Indexed8 bitmaps, entries as 0x00RRGGBB.
  void SetColor(int index, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // Colour-table entry as a colour value 0x00BBGGRR (0 outside the table).
  std::uint32_t Color(int index) const;

  QImage& Native();
  const QImage& Native() const;

 private:
  std::unique_ptr<QImage> image_;
};

}  // namespace lumastamp::platform

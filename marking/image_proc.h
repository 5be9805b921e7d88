// Picture operations the stamping needs: enlarging the canvas around the
// picture and giving a colour range an alpha value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "image/image_buffer.h"
#include "platform/colors.h"

namespace lumastamp::marking {

struct RgbColor {
  std::uint8_t r = 0, g = 0, b = 0;
};

class ImageProc {
 public:
  explicit ImageProc(image::ImageBuffer* target = nullptr) : target_(target) {}

  void Attach(image::ImageBuffer* target) { target_ = target; }
  image::ImageBuffer* Target() const { return target_; }

  // Fill of new canvas areas; the view's background when attached to one.
  platform::ColorValue Background = platform::kColorButtonFace;
  std::function<void(int percent)> OnProgress;
  std::function<void()> OnImageChange;

  // Changes the canvas size without scaling: the old picture is placed by
  // the alignments (0 left/top, 1 centre, 2 right/bottom), the new area gets
  // Background and, in the alpha channel, `alphaFill`. Sizes are checked in
  // 64 bits; false (with LastError) when the new canvas cannot exist.
  bool ImageResize(std::int64_t newWidth, std::int64_t newHeight, int horizontalAlign, int verticalAlign,
                   int alphaFill);

  // Every pixel whose red, green and blue lie within [minColor, maxColor]
  // gets `alpha`.
  void SetTransparentColors(RgbColor minColor, RgbColor maxColor, int alpha);

  const std::string& LastError() const { return lastError_; }

 private:
  bool GrowInPlace(int w, int h, int dx, int dy, int alphaFill);
  void Changed() {
    if (OnImageChange) OnImageChange();
  }

  image::ImageBuffer* target_;
  std::string lastError_;
};

// Copies `width` pixels of row `sy` in `source` starting at column `sx` to
// row `ty` of `target` at column `tx`; both in the same pixel format.
void CopyPixels(const image::ImageBuffer& source, int sx, int sy, image::ImageBuffer& target, int tx, int ty,
                int width);

}  // namespace lumastamp::marking

// Bitmap layers over the picture: layer 0 is the picture itself, the others
// lie over it with their own pixels, position and transparency.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "platform/colors.h"

namespace lumastamp::marking {

struct Layer {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  int width = 0, height = 0;  // displayed size; 0 = the image's own
  double rotation = 0;
  bool visible = true;
  int transparency = 255;  // upper bound of every pixel's alpha
  int x = 0, y = 0;
  bool selectable = true;
  std::uint8_t behaviour1 = 1, behaviour2 = 0;
  std::uint8_t operation = 0;  // 0: normal blend
  bool mask = false;           // alpha mask of the layer below
  std::string name;

  int DisplayWidth() const { return width > 0 ? width : image->Width(); }
  int DisplayHeight() const { return height > 0 ? height : image->Height(); }
};

class LayerStack {
 public:
  LayerStack();

  int LayersCount() const { return int(layers_.size()); }
  int CurrentLayer() const { return current_; }
  Layer& At(int index) { return layers_[std::size_t(index)]; }
  const Layer& At(int index) const { return layers_[std::size_t(index)]; }
  image::ImageBuffer& CurrentImage() { return *layers_[std::size_t(current_)].image; }

  platform::ColorValue Background = platform::kColorButtonFace;

  // A layer of the current image's size, format and storage kind, filled
  // with Background and made current. Returns its index (-1 on failure).
  int AddLayer();
  // A layer of the given size and format at (x, y): text layers cover only
  // the text, not the whole picture.
  int AddLayer(int x, int y, int width, int height, image::PixelFormatCode format);
  void SelectLayer(int index);
  // Drops a layer above the picture (a stamping that could not finish its
  // layer); the layer below it becomes current.
  void RemoveLayer(int index);
  // Composes `first` and `second` into one layer at the lower index.
  bool MergeLayers(int first, int second, bool removeSecond);
  const std::string& LastError() const { return lastError_; }

 private:
  bool ComposeInPlace(Layer& lo, const Layer& hi);
  bool Compose(const Layer& lo, const Layer& hi, const Layer* maskLayer, bool loIsPicture, Layer& result);

  std::vector<Layer> layers_;
  int current_ = 0;
  std::string lastError_;
};

}  // namespace lumastamp::marking

#include "marking/vector_view.h"

#include <cmath>
#include <memory>
#include <string>

namespace lumastamp::marking {

VectorView::VectorView() {
  proc_.Attach(&CurrentImage());
  proc_.Background = layers_.Background;
  proc_.OnImageChange = [this] { ImageChanged(); };
  objects_.OnUpdate = [this] {
    if (OnUpdate) OnUpdate();
  };
  objects_.OnVectorialChanged = [this] {
    if (OnVectorialChanged) OnVectorialChanged();
  };
  objects_.OnSelectObject = [this] {
    if (OnSelectObject) OnSelectObject();
  };
  objects_.OnEndEditing = [this] { editor_.EndTextEdit(); };
}

void VectorView::TakePicture(image::ImageBuffer& from) {
  while (layers_.LayersCount() > 1) layers_.MergeLayers(0, layers_.LayersCount() - 1, true);
  from.MoveTo(Picture());
  layers_.SelectLayer(0);
  proc_.Attach(&CurrentImage());
  ImageChanged();
}

void VectorView::ReleasePicture(image::ImageBuffer& to) { Picture().MoveTo(to); }

bool VectorView::IsEmptyView() {
  const image::ImageBuffer& picture = Picture();
  return picture.IsEmpty() || (picture.Width() <= 1 && picture.Height() <= 1);
}

void VectorView::ClearPicture() {
  Picture().Allocate(1, 1, image::pf24RGB);
  Picture().Fill(Background());
  ImageChanged();
}

void VectorView::SetBackground(platform::ColorValue color) {
  layers_.Background = color;
  proc_.Background = color;
}

bool VectorView::MergeLayers(int first, int second, bool removeSecond) {
  const bool ok = layers_.MergeLayers(first, second, removeSecond);
  lastError_ = layers_.LastError();
  proc_.Attach(&CurrentImage());
  ImageChanged();
  return ok;
}

namespace {

// Puts the view's switches back however the merge ends.
class SwitchRestorer {
 public:
  explicit SwitchRestorer(RenderSettings& settings)
      : settings_(settings), supersample_(settings.objSupersample), fastDrag_(settings.fastDrag) {}
  ~SwitchRestorer() {
    settings_.objSupersample = supersample_;
    settings_.fastDrag = fastDrag_;
  }
  SwitchRestorer(const SwitchRestorer&) = delete;
  SwitchRestorer& operator=(const SwitchRestorer&) = delete;

 private:
  RenderSettings& settings_;
  bool supersample_;
  bool fastDrag_;
};

// The 24-bit copy objects of a picture in another pixel format are drawn
// into; false when it cannot be made.
bool MakeDrawingCopy(const image::ImageBuffer& target, image::ImageBuffer& copy, std::string& error) {
  copy.AssignImage(target);
  if (copy.Width() != target.Width() || copy.Height() != target.Height()) {
    error = "not enough memory to copy the " + std::to_string(target.Width()) + " x " +
            std::to_string(target.Height()) + " picture for drawing";
    return false;
  }
  copy.SetPixelFormat(image::pf24RGB);
  if (copy.PixelFormat() != image::pf24RGB || !copy.SetLocation(image::locPlatformBitmap)) {
    error = "not enough memory to convert the picture to 24-bit colour for drawing";
    return false;
  }
  return true;
}

// Back to the picture's own pixel format (palette pictures through the
// quantizer), then into the picture, keeping the picture's alpha channel.
bool StoreDrawingCopy(image::ImageBuffer& copy, image::ImageBuffer& target, std::string& error) {
  const image::PixelFormatCode format = target.PixelFormat();
  const image::StorageLocation location =
      target.Location() == image::locPlatformBitmap ? image::locMemory : target.Location();
  if (!copy.SetLocation(location)) {
    error = "not enough memory to store the drawn picture";
    return false;
  }
  copy.SetPixelFormat(format);
  if (copy.PixelFormat() != format) {
    error = "cannot convert the drawn picture back to " + std::string(image::PixelFormatName(format));
    return false;
  }
  // Moved rather than copied: nothing can fail once the picture is replaced.
  std::unique_ptr<image::ImageBuffer> alpha;
  if (target.HasAlphaChannel()) {
    alpha = std::make_unique<image::ImageBuffer>();
    alpha->SetAllOpaque(target.AlphaChannel().AllOpaque());
    target.AlphaChannel().MoveTo(*alpha);
  }
  copy.MoveTo(target);
  target.SetAlphaChannel(std::move(alpha));
  return true;
}

}  // namespace

bool VectorView::FlattenObjects(bool antialias) {
  lastError_.clear();
  const SwitchRestorer restore(settings_);
  if (antialias) settings_.objSupersample = true;
  settings_.fastDrag = false;
  image::ImageBuffer& target = CurrentImage();
  bool ok = true;
  // Only the pixels under the objects change in a 24-bit picture, so it is
  // drawn into where it lies (a region at a time when it is not a platform
  // bitmap, which gives the same pixels as a whole copy).
  if (target.IsEmpty() || target.PixelFormat() == image::pf24RGB) {
    ok = renderer_.RenderObjects(target, objects_, true, -1, antialias, settings_);
    lastError_ = renderer_.LastError();
  } else {
    image::ImageBuffer copy;
    ok = MakeDrawingCopy(target, copy, lastError_);
    if (ok) {
      ok = renderer_.RenderObjects(copy, objects_, true, -1, antialias, settings_);
      lastError_ = renderer_.LastError();
    }
    ok = ok && StoreDrawingCopy(copy, target, lastError_);
  }
  if (OnUpdate) OnUpdate();
  if (ok) ImageChanged();
  return ok;
}

bool VectorView::RenderForView(image::ImageBuffer& backBuffer) {
  const bool ok = renderer_.RenderObjects(backBuffer, objects_, false, -1, settings_.objAntialias, settings_, &mapping_);
  lastError_ = renderer_.LastError();
  editor_.DrawGrips(backBuffer);
  return ok;
}

namespace {

// When several modes are asked for, the first new one in this order wins.
constexpr std::uint32_t kModeOrder[] = {0x01, 0x02,  0x04,  0x2000, 0x08,  0x10,    0x20,  0x40,
                                        0x1000, 0x80, 0x100, 0x200,  0x400, 0x800, 0x10000, 0x4000};
constexpr std::uint32_t kKeptAlongsideMode = 0x8000;

}  // namespace

void VectorView::SetObjectInteraction(std::uint32_t modes) {
  editor_.EndTextEdit();
  if (modes == ObjectInteraction) return;
  for (const std::uint32_t mode : kModeOrder) {
    if ((modes & mode) != 0 && (ObjectInteraction & mode) == 0) {
      ObjectInteraction = mode | (modes & kKeptAlongsideMode);
      return;
    }
  }
  ObjectInteraction = modes;
}

void VectorView::SetZoom(double zoom) {
  if (!(zoom > 0)) return;
  mapping_.zoomX = mapping_.zoomY = zoom;
}

int VectorView::ViewToPictureX(int vx) const { return int(std::floor((vx + mapping_.scrollX) / mapping_.zoomX)); }
int VectorView::ViewToPictureY(int vy) const { return int(std::floor((vy + mapping_.scrollY) / mapping_.zoomY)); }

}  // namespace lumastamp::marking

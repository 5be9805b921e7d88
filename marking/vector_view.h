// The picture view's model without any widget: the current picture and its
// bitmap layers, the vector object layer over it, the zoom and scroll
// mapping between picture and view pixels, and the rendering and merging of
// objects. A widget paints it and forwards input; headless callers use it
// as is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "image/image_buffer.h"
#include "marking/image_proc.h"
#include "marking/layers.h"
#include "marking/object_editor.h"
#include "marking/objects.h"
#include "marking/render.h"

namespace lumastamp::marking {

class VectorView {
 public:
  VectorView();
  VectorView(const VectorView&) = delete;
  VectorView& operator=(const VectorView&) = delete;

  // ---- pictures and layers
  image::ImageBuffer& Picture() { return *layers_.At(0).image; }
  image::ImageBuffer& CurrentImage() { return layers_.CurrentImage(); }
  LayerStack& Layers() { return layers_; }
  ImageProc& Proc() { return proc_; }
  // Hands a picture to the view (the old one is dropped) and takes it back.
  void TakePicture(image::ImageBuffer& from);
  void ReleasePicture(image::ImageBuffer& to);
  // The window treats a picture of at most 1 x 1 as "no picture".
  bool IsEmptyView();
  void ClearPicture();

  platform::ColorValue Background() const { return layers_.Background; }
  void SetBackground(platform::ColorValue color);

  int AddLayer() { return Notified(layers_.AddLayer()); }
  int AddLayer(int x, int y, int width, int height, image::PixelFormatCode format) {
    return Notified(layers_.AddLayer(x, y, width, height, format));
  }
  bool MergeLayers(int first, int second, bool removeSecond);
  void RemoveLayer(int index) { Notified((layers_.RemoveLayer(index), 0)); }

  // ---- objects
  ObjectStore& Objects() { return objects_; }
  bool FlattenObjects(bool antialias);
  // The view's repaint: objects drawn over `backBuffer` at the view's zoom.
  bool RenderForView(image::ImageBuffer& backBuffer);
  const std::string& LastError() const { return lastError_; }
  ObjectRenderer& Renderer() { return renderer_; }

  RenderSettings& Settings() { return settings_; }
  bool ObjSupersample() const { return settings_.objSupersample; }
  void SetObjSupersample(bool on) { settings_.objSupersample = on; }
  bool ObjAntialias() const { return settings_.objAntialias; }
  void SetObjAntialias(bool on) { settings_.objAntialias = on; }
  // Whether the antialiased renderer is there; both routes stay testable.
  void SetRendererPresent(bool present) { settings_.rendererPresent = present; }

  // ---- zoom and scrolling (view pixels = picture pixels x zoom - scroll)
  ViewMapping& Mapping() { return mapping_; }
  void SetZoom(double zoom);
  double Zoom() const { return mapping_.zoomX; }
  int PictureToViewX(int x) const { return mapping_.MapX(x); }
  int PictureToViewY(int y) const { return mapping_.MapY(y); }
  int ViewToPictureX(int vx) const;
  int ViewToPictureY(int vy) const;

  // ---- interaction state used by mouse editing
  // Writing the field directly only stores it; SetObjectInteraction also
  // ends text editing and keeps one mode at a time.
  std::uint32_t ObjectInteraction = 0;
  void SetObjectInteraction(std::uint32_t modes);
  // View pixels beyond which a click misses every object; -1 = no limit.
  int ObjectHitDistance = -1;
  // On: a move starts only from a diamond grip at the object's centre.
  bool ObjCenterGrip = false;
  // When it holds a picture, each grip is that picture centred on the grip
  // point, and presses within half its larger side take the grip.
  image::ImageBuffer ObjGripImage;
  int EditingHandle() const { return settings_.editingHandle; }
  ObjectEditor& Editor() { return editor_; }

  // ---- notifications
  std::function<void()> OnImageChange;
  std::function<void()> OnVectorialChanged;
  std::function<void()> OnSelectObject;
  std::function<void()> OnUpdate;  // repaint request

 private:
  int Notified(int result) {
    proc_.Attach(&CurrentImage());
    ImageChanged();
    return result;
  }
  void ImageChanged() {
    if (OnImageChange) OnImageChange();
  }

  LayerStack layers_;
  ObjectStore objects_;
  ObjectRenderer renderer_;
  ImageProc proc_;
  RenderSettings settings_;
  ViewMapping mapping_;
  std::string lastError_;
  ObjectEditor editor_{*this};
};

}  // namespace lumastamp::marking

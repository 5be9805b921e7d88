#include "marking/vector_view.h"

#include <cmath>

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
  objects_.OnEndEditing = [this] { settings_.editingHandle = -1; };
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

bool VectorView::FlattenObjects(bool antialias) {
  const bool savedSupersample = settings_.objSupersample;
  const bool savedFastDrag = settings_.fastDrag;
  if (antialias) settings_.objSupersample = true;
  settings_.fastDrag = false;
  const bool ok = renderer_.RenderObjects(CurrentImage(), objects_, true, -1, antialias, settings_);
  lastError_ = renderer_.LastError();
  // Restored on failure too: a caller that goes on must not find the view's
  // repaint switched to another route.
  settings_.objSupersample = savedSupersample;
  settings_.fastDrag = savedFastDrag;
  if (OnUpdate) OnUpdate();
  ImageChanged();
  return ok;
}

bool VectorView::RenderForView(image::ImageBuffer& backBuffer) {
  const bool ok = renderer_.RenderObjects(backBuffer, objects_, false, -1, settings_.objAntialias, settings_, &mapping_);
  lastError_ = renderer_.LastError();
  return ok;
}

void VectorView::SetZoom(double zoom) {
  if (!(zoom > 0)) return;
  mapping_.zoomX = mapping_.zoomY = zoom;
}

int VectorView::ViewToPictureX(int vx) const { return int(std::floor((vx + mapping_.scrollX) / mapping_.zoomX)); }
int VectorView::ViewToPictureY(int vy) const { return int(std::floor((vy + mapping_.scrollY) / mapping_.zoomY)); }

}  // namespace lumastamp::marking

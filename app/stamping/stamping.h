// Putting the copyright notice on a picture: as a text object that is later
// merged (object mode) or drawn into a bitmap layer merged at once (raster
// mode), optionally inside a frame. Free of any widget, so the window and
// the command line run exactly the same steps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/stamping/mark.h"
#include "image/image_buffer.h"
#include "marking/vector_view.h"
#include "platform/colors.h"

namespace lumastamp::stamping {

// The notice texts the program falls back on when the text box is empty.
inline constexpr const char* kObjectFallbackText = "Copyright \u00A9 2010, Orvanta";
inline constexpr const char* kRasterFallbackText = "\u7248\u6743\u6240\u6709 \u00A9 2010, Orvanta";

// The steps shown in the status bar while stamping.
namespace step {
inline constexpr const char* kDrawing = "\u6B63\u5728\u7ED8\u5236...";
inline constexpr const char* kResizing = "\u8C03\u6574\u56FE\u50CF\u7684\u5927\u5C0F...";
inline constexpr const char* kAddingCopyright = "\u6DFB\u52A0\u7248\u6743\u4FE1\u606F...";
inline constexpr const char* kSettingObject = "\u8BBE\u7F6E\u5BF9\u8C61...";
inline constexpr const char* kSettingText = "\u8BBE\u7F6E\u6587\u672C...";
inline constexpr const char* kSettingFont = "\u8BBE\u7F6E\u5BF9\u8C61\u5B57\u4F53...";
inline constexpr const char* kAddingObject = "\u6DFB\u52A0\u65B0\u5BF9\u8C61...";
inline constexpr const char* kAddingLayer = "\u6DFB\u52A0\u56FE\u5C42...";
inline constexpr const char* kMergingLayers = "\u5408\u5E76\u56FE\u5C42 2...";
}  // namespace step

inline constexpr platform::ColorValue kYellow = 0x0000FFFF;  // 0x00BBGGRR

struct StampOptions {
  std::string text;  // UTF-8; empty: the fallback of the mode is used (and stored here)
  platform::ColorValue textColor = kYellow;
  bool addFrame = false;
  bool inMargin = true;
  bool useObjects = true;
  bool softShadow = true;
  bool antialias = true;
  // Object mode: merge the object into the picture at once (the command
  // line); the window leaves it floating for the user to move.
  bool mergeObjects = true;
  std::string fontFamily = "Times New Roman";
  int fontPoints = 0;  // 0: object text follows its box; raster text 24/48 points
  bool bold = false;
  bool italic = false;
  // Position, size, opacity, outline and tiling; untouched, the window's
  // layout is kept pixel for pixel.
  MarkOptions mark;
  // EXIF orientation of the picture being stamped: placed marks go where
  // the viewer sees the corner, upright.
  int orientation = 1;
};

struct StampResult {
  bool ok = true;
  std::string error;
  std::vector<std::string> warnings;  // e.g. a missing font and its stand-in

  // The picture has no room for the notice where the layout puts it: not
  // damage, and another placement may fit.
  bool noRoom = false;

  void Fail(std::string message) {
    ok = false;
    error = std::move(message);
  }
  void FailNoRoom(std::string message) {
    Fail(std::move(message));
    noRoom = true;
  }
};

using ProgressText = std::function<void(const std::string& text)>;

// The frame's band on every side of the picture, in the view's background
// colour. Its rings lie in the band's inner pixels and on the picture's
// outermost ones.
inline constexpr int kFrameBand = 80;

// Enlarges the canvas by kFrameBand pixels on every side and draws the rings
// around the picture; `w` and `h` are the picture's size before.
bool AddFrame(marking::VectorView& view, int w, int h, const ProgressText& progress, StampResult& result);
// The twelve rings for a picture of w x h already enlarged by 160 x 160;
// `picture` may hold only the enlarged canvas's rows from `top` on.
void DrawFrameRings(image::ImageBuffer& picture, int w, int h, int top = 0);
// Frames rows top .. top + rows.Height() - 1 of the canvas of a w x h
// picture in place, as AddFrame frames the whole: `rows` has the canvas's
// width and, in the rows that cross the picture, its pixels in place
// already; the bands around them get `background` (the view's), and the
// rings are drawn.
void FrameRows(image::ImageBuffer& rows, int w, int h, int top, platform::ColorValue background);

StampResult AddCopyrightObject(marking::VectorView& view, StampOptions& options, const ProgressText& progress);
StampResult AddCopyrightLayer(marking::VectorView& view, StampOptions& options, const ProgressText& progress);
// Either procedure by options.useObjects; object mode merges when asked.
StampResult AddCopyright(marking::VectorView& view, StampOptions& options, const ProgressText& progress);

// The placed mark (options.mark.Placed()): drawn straight into the picture.
// PlanPlacedMark renders it for a width x height picture and says where it
// goes (MarkPlan::area), so a part of the picture can be stamped alone.
bool PlanPlacedMark(StampOptions& options, int width, int height, MarkPlan& plan);
StampResult AddCopyrightPlaced(marking::VectorView& view, StampOptions& options, const ProgressText& progress);

// Draws every object into the picture and removes the objects it drew, so
// none is left floating over its own merged copy.
bool MergeObjects(marking::VectorView& view, bool antialias, std::string& error);

// Pushes text, font, colour and shadow to the template and the selected objects.
void ApplyTextSettings(marking::VectorView& view, const StampOptions& options);

// One batch of pictures with the same options: fonts are resolved once and
// the rendered notice is reused from picture to picture where it can be.
class Stamper {
 public:
  explicit Stamper(StampOptions options);
  // Checks the font system and the font; warnings say which face stands in.
  bool Prepare(std::string& error);
  const std::vector<std::string>& Warnings() const { return warnings_; }
  StampResult Stamp(image::ImageBuffer& picture, const ProgressText& progress = {});
  marking::VectorView& View() { return view_; }
  // The part of a width x height picture that Stamp may change besides the
  // frame, soft shadow and smoothing included, within the picture (width 0:
  // the notice shows nowhere); none when the notice cannot be laid out.
  // With the frame it lies in the canvas enlarged by 80 pixels each side.
  std::optional<MarkRect> MarkArea(int width, int height);
  // Stamps `part`, the pixels from (left, top) on of a pictureWidth x
  // pictureHeight picture, exactly as Stamp stamps them there. The part
  // holds MarkArea whole; the notice is laid out for the whole picture.
  // With the frame, (left, top) and the part lie in the enlarged canvas and
  // the part is framed already (FrameRows with its top).
  StampResult StampPart(image::ImageBuffer& part, int pictureWidth, int pictureHeight, int left, int top);
  // Per picture: the notice with its fields filled in, and how it is shown.
  void SetText(std::string text) { options_.text = std::move(text); }
  void SetOrientation(int orientation) { options_.orientation = orientation; }
  const StampOptions& Options() const { return options_; }

 private:
  StampResult StampDeep(image::ImageBuffer& picture, const ProgressText& progress);

  StampOptions options_;
  marking::VectorView view_;
  std::vector<std::string> warnings_;
};

}  // namespace lumastamp::stamping

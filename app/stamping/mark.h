// The placed mark: a notice sized from the picture, anchored in one of nine
// places of the picture as the viewer sees it (EXIF orientation applied),
// with opacity, an outline and the soft shadow, once or tiled at an angle.
// Used instead of the window's fixed placement whenever one of these
// choices is made; without them the procedures keep the window's layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "platform/colors.h"

namespace lumastamp::stamping {

enum class Anchor { TopLeft, Top, TopRight, Left, Center, Right, BottomLeft, Bottom, BottomRight };

// "top-left" ... "bottom-right", "center"/"centre"; none for anything else.
std::optional<Anchor> AnchorFromName(const std::string& name);
const char* AnchorName(Anchor anchor);

// A length given in pixels or in percent of a picture side.
struct Length {
  double value = 0;
  bool percent = false;
  bool given = false;
  int Pixels(int side) const;
  friend bool operator==(const Length&, const Length&) = default;
};

// "12", "12px" or "3.5%"; none when the text is not such a length.
std::optional<Length> ParseLength(const std::string& text);

struct MarkOptions {
  std::optional<Anchor> position;  // none: the window's corner (bottom-left or top-left)
  Length marginX, marginY;         // not given: the window's distances
  Length size;                     // text cell height; percent of the shorter side
  int opacity = 100;               // percent
  int outlineWidth = 0;            // pixels; 0: none
  platform::ColorValue outlineColor = 0x000000;
  bool tile = false;
  double tileAngle = 30;           // degrees, anticlockwise
  Length tileSpacing;              // gap between repeats; not given: one text height

  // Whether any choice moves the notice off the window's layout.
  bool Placed() const;
  friend bool operator==(const MarkOptions&, const MarkOptions&) = default;
};

struct MarkRect {
  int left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const MarkRect&, const MarkRect&) = default;
};

// Size of the picture as shown: orientations 5 to 8 swap the sides.
void VisualSize(int storedWidth, int storedHeight, int orientation, int& visualWidth, int& visualHeight);
// A rectangle of the shown picture in the stored picture's pixels.
MarkRect ToStored(const MarkRect& visual, int storedWidth, int storedHeight, int orientation);

// The one placement rule: where a mark of markWidth x markHeight goes on
// a shown picture of visualWidth x visualHeight. `inMargin` picks the
// window's corner when no anchor is given.
MarkRect PlaceMark(const MarkOptions& options, bool inMargin, int visualWidth, int visualHeight, int markWidth,
                   int markHeight);

// Text cell height for a shown picture: --size, else the window's box heights.
int MarkTextHeight(const MarkOptions& options, bool inMargin, int visualWidth, int visualHeight);

// What the text looks like; the mark is rendered upright for the viewer.
struct MarkStyle {
  std::string text;
  std::string fontFamily;
  int weight = 400;
  bool italic = true;
  bool antialias = true;
  platform::ColorValue textColor = 0x00FFFF;
  bool softShadow = true;
  friend bool operator==(const MarkStyle&, const MarkStyle&) = default;
};

// One rendered mark (upright, or turned by the tile angle) with its alpha
// channel, in stored orientation, and the places it goes on the picture.
struct MarkPlan {
  // pf24RGB with alpha, stored orientation; shared by the plans of a batch.
  std::shared_ptr<const image::ImageBuffer> mark;
  std::vector<MarkRect> places;    // in stored pixels; may reach past the edges
  MarkRect area;                   // union of the places clipped to the picture
  std::string error;
};

// Renders the mark for a stored picture of width x height shown with
// `orientation`. Fails (error set) only when the font system or memory fails.
// The last plan of the calling thread is reused when nothing changed: a
// batch stamps many pictures of one size with one notice.
bool PlanMark(const MarkOptions& options, const MarkStyle& style, bool inMargin, int width, int height,
              int orientation, MarkPlan& plan);

// Blends the plan into `target`, which holds the stored picture's pixels
// from (left, top) on: the whole picture at (0, 0), or a cut-out of it.
// Converts the target to pf24RGB when it is another format.
bool ApplyMark(const MarkPlan& plan, image::ImageBuffer& target, int left, int top, std::string& error);

}  // namespace lumastamp::stamping

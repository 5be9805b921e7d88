// The picture's own metadata as `lumastamp stamp` uses it: the facts a text
// template fills in.
#pragma once

#include <string>

#include "app/stamp_template.h"
#include "image/io_params.h"

namespace lumastamp::app {

// Facts of a loaded picture: EXIF first, then IPTC, then XMP; the date
// falls back to the file's modification day. Width and height are the
// picture as shown.
PictureFacts FactsOf(const image::IOParams& params, const std::string& path, int shownWidth, int shownHeight);

}  // namespace lumastamp::app

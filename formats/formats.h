// Start-up of the imaging library: fills the I/O frame's format table with
// every format and installs the process-wide codec hooks. Safe to call often.
#pragma once

#include "image/image_buffer.h"
#include "image/io_params.h"

namespace lumastamp::formats {

void InitializeFormats();

// Whether files of this type carry an orientation tag that viewers honour
// (JPEG and TIFF); the others are written with the pixels upright.
bool KeepsOrientation(int fileType);
// Turns the picture upright by the record's orientation and sets it to 1,
// so that what is drawn on it next is upright where the viewer sees it.
// False (picture and record unchanged) when the turned copy cannot be made.
bool TurnUpright(image::ImageBuffer& image, image::IOParams& params);

}  // namespace lumastamp::formats

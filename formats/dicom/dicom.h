// DICOM medical pictures (DCM, DIC, DICOM): reader and the format table's
// entry points. There is no writer.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::dicom {

// Walks the data elements from the stream's position, keeps each one in the
// record's DicomTags and, unless `paramsOnly`, decodes one frame of the
// pixel data (the record's image index chooses it in encapsulated data).
// Grey pictures come out as pf8g or pf16g, colour ones as pf24RGB.
void ReadDicom(image::Stream& stream, image::IOParams& params, image::ImageBuffer& image, bool paramsOnly,
               image::Progress& progress);

// Format-table entries.
void LoadDicom(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
               const image::ReadOptions& options);
// "DICM" after the 128-byte preamble.
bool IsDicom(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's row for this format.
image::FileFormatInfo DicomFormat();

}  // namespace lumastamp::formats::dicom

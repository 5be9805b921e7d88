// JPEG 2000 over OpenJPEG: JP2 files and bare code streams, reader, writer
// and the format table's entry points.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg2000 {

// Reads a JP2 file or a code stream (told apart by content) from the
// stream's position into a pf24RGB picture, or pf1g for one 1-bit component.
void ReadJpeg2000(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                  image::Progress& progress, bool paramsOnly);

// Every component of a JPEG 2000 picture at its own precision, for
// containers whose pictures keep more than 8 bits (DICOM).
struct Jpeg2000Samples {
  int width = 0;
  int height = 0;
  int components = 0;
  int precision = 0;
  bool isSigned = false;
  std::vector<std::int32_t> samples;  // components interleaved, rows top-down
};
// Decodes from the stream's position; components must share one grid and
// one precision of at most 16 bits. Failures go to `progress`.
void DecodeJpeg2000Samples(image::Stream& stream, Jpeg2000Samples& out, image::Progress& progress);

// Writes a pf24RGB or pf1g buffer; `codestream` chooses a bare code stream
// instead of a JP2 file.
void WriteJpeg2000(image::Stream& stream, const image::ImageBuffer& image, const image::IOParams& params,
                   image::Progress& progress, bool codestream);

// The encoder option text the record asks for ("rate=0.5 prg=rlcp").
std::string EncoderOptionText(const image::IOParams& params);

// Format-table entries. The saves first bring the buffer to pf24RGB unless
// it is pf24RGB or pf1g.
void LoadJpeg2000(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                  image::Progress& progress, const image::ReadOptions& options);
void SaveJp2(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
void SaveJ2k(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress);
bool IsJp2(std::span<const std::uint8_t> head, std::int64_t size);
bool IsJ2k(std::span<const std::uint8_t> head, std::int64_t size);

// The format table's rows for this format.
image::FileFormatInfo Jp2Format();
image::FileFormatInfo J2kFormat();

}  // namespace lumastamp::formats::jpeg2000

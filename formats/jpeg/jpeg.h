// JPEG files (JFIF and Adobe CMYK, baseline and progressive) through the
// system's libjpeg, and the metadata segments they carry: comments, EXIF,
// ICC profile chunks, IPTC and XMP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_buffer.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/metadata.h"
#include "image/progress.h"
#include "image/row_sink.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg {

struct ExifCodec;

// How a read runs. The defaults are those of a plain file load; the TIFF
// reader uses the others for JPEG-compressed strips and tiles.
struct JpegReadOptions {
  // Stream holding an abbreviated tables-only datastream, read before the
  // picture (JPEG-in-TIFF keeps its tables apart). Null: none.
  image::Stream* tables = nullptr;
  bool nativePixelFormat = false;  // gray -> pf8g, CMYK -> pfCMYK instead of pf24RGB
  int linesToRead = -1;            // -1: every row
  bool readIcc = true;             // pre-scan the APP2 chunks into IccProfile
  // Only matters to a colour-managed display; profiles are carried as data
  // here and never transform pixels, so the flag is accepted and ignored.
  bool profileCleanup = true;
  bool invertCmyk = false;         // complement CMYK bytes, in a CMYK picture as before RGB
  bool parseMetadata = true;       // IPTC, EXIF and XMP from the kept segments
  bool rawYCbCr = false;           // deliver the YCbCr samples unconverted
  bool headerOnly = false;         // fill the record, decode no pixels
  // Parses the EXIF segment (with parseMetadata); null: the segment is only
  // kept and written back.
  const ExifCodec* exif = nullptr;
};

// Decodes from the stream's position into `image`; returns the rows
// delivered. Failures are recorded in `progress`.
int ReadJpeg(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
             image::Progress& progress, const JpegReadOptions& options = {});

// Decodes from the stream's position into `rows`, which may hand them on
// as they come; the metadata segments are kept but not parsed. Returns the
// rows delivered.
int ReadJpegRows(image::Stream& stream, image::RowSink& rows, image::IOParams& params, image::Progress& progress,
                 const JpegReadOptions& options = {});

// Encodes `image` as the record's JPEG fields ask, writing the record's
// marker list as it stands. A picture that is not pf24RGB is encoded from a
// 24-bit copy; `image` itself is not changed.
struct JpegWriteOptions {
  // CMYK written as ink amounts (0 = no ink), as TIFF's separated
  // photometric states, instead of the inverted form of Adobe JPEG files.
  bool inkCmyk = false;
};
void WriteJpeg(image::Stream& stream, const image::ImageBuffer& image, image::IOParams& params,
               image::Progress& progress, const JpegWriteOptions& options = {});

using image::RowSupplier;
// Encodes as WriteJpeg does, from rows asked for as the encoder needs them:
// they may be decoded, framed or stamped while it runs.
void WriteJpegRows(image::Stream& stream, int width, int height, const RowSupplier& rows, image::IOParams& params,
                   image::Progress& progress);

// Format-table entries. The load understands the 12-byte stream header
// (below); the save converts the buffer to pf24RGB unless it is pf24RGB or
// pf1g and rebuilds the metadata segments first.
void LoadJpeg(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              const image::ReadOptions& options, const ExifCodec* exif);
void SaveJpeg(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
              const ExifCodec* exif);
bool IsJpeg(std::span<const std::uint8_t> head, std::int64_t size);

// Several pictures in one stream: each JPEG is preceded by "JFIF", four zero
// bytes and its byte length (32-bit little-endian).
void SaveJpegWithStreamHeader(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params,
                              image::Progress& progress, const ExifCodec* exif);
// Returns the JPEG's length when the stream's position holds such a header
// (the position then follows it), else restores the position.
std::optional<std::int64_t> ReadStreamHeader(image::Stream& stream);

// Offset of the first FF D8 FF among the first 150 positions, or -1.
int FindStartOfImage(std::span<const std::uint8_t> head);

// Bytes from the stream's position to just past the EOI marker; the position
// is restored. Empty when the walk ends before an EOI (end of the stream or a
// segment length below 2).
std::optional<std::int64_t> JpegLength(image::Stream& stream);

// The ICC profile joined from the APP2 chunks ahead of the first frame, read
// from the stream's position, which is restored. Empty when any chunk of the
// declared count is missing or the chunks disagree.
std::optional<std::vector<std::uint8_t>> ScanIccProfile(image::Stream& stream);
// APP2 payloads carrying `profile` ("ICC_PROFILE", sequence, count, data);
// empty when the profile is empty or too large for 255 chunks.
std::vector<std::vector<std::uint8_t>> IccChunks(std::span<const std::uint8_t> profile);

// Offset of the XMP packet inside an APP1 payload, or none.
std::optional<std::size_t> XmpPacketStart(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> BuildXmpPayload(std::string_view packet);

// The EXIF block is parsed and built above the JPEG and TIFF codecs (its
// thumbnail is either); the format table hands it to the JPEG rows, and
// the other callers pass it where they need it.
struct ExifCodec {
  // Fills the record's EXIF fields (and their resolution and orientation
  // effects on `params` and `image`) from an APP1 payload; false when the
  // payload is not accepted.
  bool (*parse)(std::span<const std::uint8_t> payload, image::IOParams& params, image::ImageBuffer& image,
                bool headerOnly) = nullptr;
  // The APP1 payload for the record's EXIF fields; none when the record
  // holds no EXIF data (the kept segment is then written unchanged).
  std::optional<std::vector<std::uint8_t>> (*build)(const image::IOParams& params, bool withThumbnail) = nullptr;
};
// Brings the record's marker list up to date before a save: IPTC, EXIF
// (through `exif`; null keeps the loaded segment), XMP and ICC profile from
// their fields. No segment ever exceeds 65,533 bytes; what cannot fit keeps
// the segment that was loaded.
void RebuildMetadataSegments(image::IOParams& params, const ExifCodec* exif);

// One line per kept segment ("APP1 Exif, 1234 bytes"), for `info`.
std::vector<std::string> DescribeMarkers(const image::MarkerList& markers);

// How a JPEG's quantization tables compare with the standard ones scaled by
// quality: the best-fitting quality, and whether even that fit is poor.
struct QualityEstimate {
  int quality = 0;
  bool custom = false;
  double meanError = 0.0;  // per coefficient, at that quality
};
// Tables in natural order; `chroma` is left out when the file has none of
// its own (gray, or every component on one table).
QualityEstimate EstimateQuality(std::span<const std::uint16_t, 64> luma,
                                std::optional<std::span<const std::uint16_t, 64>> chroma);
// The standard table scaled for `quality` as baseline encoders scale it.
std::array<std::uint16_t, 64> StandardQuantTable(int quality, bool chroma);
// The JpegChromaSubsampling code for the three components' sampling
// factors, or -1 when none expresses them.
int SamplingCode(const image::SamplingFactors& luma, const image::SamplingFactors& chroma1,
                 const image::SamplingFactors& chroma2);

// CMYK rows (stored inverted, 255 = no ink) to blue-green-red and back, with
// integer arithmetic; shared with TIFF.
void CmykToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int width);
void BgrToCmyk(const std::uint8_t* bgr, std::uint8_t* cmyk, int width);

// The format table's row for this format.
image::FileFormatInfo JpegFormat();

}  // namespace lumastamp::formats::jpeg

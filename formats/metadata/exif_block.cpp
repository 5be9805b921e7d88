// The EXIF APP1 segment of JPEG files: "Exif", two zero bytes and a little
// TIFF whose first directory holds the EXIF set and whose second holds the
// thumbnail as an embedded JPEG.
#include <algorithm>
#include <cmath>

#include "formats/metadata/exif.h"
#include "formats/metadata/exif_block.h"
#include "formats/metadata/exif_layout.h"
#include "image/size_guard.h"
#include "formats/jpeg/jpeg.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_layout.h"
#include "formats/tiff/tiff_orientation.h"

namespace lumastamp::formats::metadata {

namespace {

using namespace detail;
using image::ImageBuffer;
using image::IOParams;
using image::Progress;

// The header of the TIFF inside the payload; a BigTIFF one is not EXIF.
std::optional<Header> ReadTiffHeader(std::span<const std::uint8_t> tiff) {
  image::MemoryStream stream(tiff);
  const auto header = ReadHeader(stream, 0);
  if (!header || header->bigTiff) return std::nullopt;
  return header;
}

bool Fits(const ImageBuffer& picture) {
  return picture.Width() <= kThumbnailLimit && picture.Height() <= kThumbnailLimit;
}

// An embedded JPEG: its header decides before any pixel is decoded.
void DecodeJpegThumbnail(std::span<const std::uint8_t> bytes, ImageBuffer& thumbnail) {
  image::MemoryStream stream(bytes);
  jpeg::JpegReadOptions options;
  options.readIcc = false;
  options.parseMetadata = false;
  options.headerOnly = true;
  IOParams scratch;
  bool failed = false;
  Progress progress(failed);
  jpeg::ReadJpeg(stream, thumbnail, scratch, progress, options);
  if (failed || scratch.Width > kThumbnailLimit || scratch.Height > kThumbnailLimit) return;
  stream.Seek(0);
  options.headerOnly = false;
  jpeg::ReadJpeg(stream, thumbnail, scratch, progress, options);
  // A damaged thumbnail keeps the rows it decoded, a thumbnail of no rows
  // is none.
  if (!Fits(thumbnail)) thumbnail.FreeImage();
}

// Directory 1: an old-style JPEG (JPEGInterchangeFormat), else whatever the
// TIFF reader makes of it within 400 x 400 pixels.
void LoadThumbnail(std::span<const std::uint8_t> tiff, const Header& header, std::uint64_t offset,
                   ImageBuffer& thumbnail) {
  image::MemoryStream stream(tiff);
  Directory ifd1(stream, header.littleEndian, 0);
  if (!ifd1.Load(offset)) return;
  const Entry* start = ifd1.Find(kJpegInterchangeFormat);
  const Entry* length = ifd1.Find(kJpegInterchangeFormatLength);
  // 0 stands for a missing or unreadable field: neither can place a thumbnail.
  const std::int64_t at = start ? ifd1.Integer(*start).value_or(0) : 0;
  const std::int64_t size = length ? ifd1.Integer(*length).value_or(0) : 0;
  if (at > 0 && size > 0) {
    if (std::uint64_t(at) < tiff.size() && image::FitsWithin(std::uint64_t(at), std::uint64_t(size), tiff.size()))
      DecodeJpegThumbnail(tiff.subspan(std::size_t(at), std::size_t(size)), thumbnail);
    return;
  }
  IOParams scratch;
  scratch.SetImageIndex(1);
  bool failed = false;
  Progress progress(failed);
  tiff::TiffReadOptions options;
  options.thumbnail = true;
  options.ignoreAlpha = true;
  tiff::ReadTiff(stream, thumbnail, scratch, progress, options, nullptr);
  if (!Fits(thumbnail)) thumbnail.FreeImage();
}

// Orientation codes 6 and 8 turn in opposite directions; the others undo
// themselves.
int InverseOrientation(int orientation) {
  if (orientation == 6) return 8;
  if (orientation == 8) return 6;
  return orientation;
}

std::vector<std::uint8_t> EncodeThumbnail(const ImageBuffer& thumbnail, int orientation) {
  ImageBuffer stored;
  stored.Assign(thumbnail);
  // The record holds it upright; the file holds it as the orientation tag
  // describes, so that viewers turn it once.
  if (orientation >= 2 && orientation <= 8 && !tiff::TransformByOrientation(stored, InverseOrientation(orientation)))
    return {};
  IOParams fresh;
  image::MemoryStream out;
  bool failed = false;
  Progress progress(failed);
  jpeg::WriteJpeg(out, stored, fresh, progress);
  if (failed) return {};
  return out.TakeBytes();
}

bool WriteU32At(image::Stream& stream, std::int64_t position, std::uint32_t value) {
  std::uint8_t raw[4];
  image::PutU32LE(raw, value);
  const std::int64_t end = stream.Position();
  return stream.Seek(position) && stream.WriteAll(raw, 4) && stream.Seek(end);
}

// Directory 1 behind the image directory: the JPEG, then its entries.
bool AppendThumbnail(image::MemoryStream& out, std::int64_t base, std::int64_t ifd0NextField,
                     const ImageBuffer& thumbnail, int orientation) {
  const std::vector<std::uint8_t> jpeg = EncodeThumbnail(thumbnail, orientation);
  if (jpeg.empty()) return false;
  if ((out.Position() - base) % 2 != 0) {
    const std::uint8_t zero = 0;
    if (!out.WriteAll(&zero, 1)) return false;
  }
  const auto jpegOffset = std::uint32_t(out.Position() - base);
  if (!out.WriteAll(jpeg.data(), jpeg.size())) return false;
  const auto u32 = [](std::uint16_t tag, std::uint32_t v) {
    ExifEntry e{tag, kLong, 1, std::vector<std::uint8_t>(4)};
    image::PutU32LE(e.bytes.data(), v);
    return e;
  };
  const auto u16 = [](std::uint16_t tag, std::uint32_t v) {
    return ExifEntry{tag, kShort, 1, {std::uint8_t(v), std::uint8_t(v >> 8)}};
  };
  const auto whole = [](std::uint16_t tag, std::uint32_t v) {
    ExifEntry e{tag, kRational, 1, std::vector<std::uint8_t>(8)};
    image::PutU32LE(e.bytes.data(), v);
    image::PutU32LE(e.bytes.data() + 4, 1);
    return e;
  };
  std::vector<ExifEntry> entries = {
      u32(kImageWidth, std::uint32_t(thumbnail.Width())),
      u32(kImageLength, std::uint32_t(thumbnail.Height())),
      u16(kCompression, tiff::detail::kCompOldJpeg),
      whole(kXResolution, image::kDefaultDpi),
      whole(kYResolution, image::kDefaultDpi),
      u16(kResolutionUnit, 2),
      u32(kJpegInterchangeFormat, jpegOffset),
      u32(kJpegInterchangeFormatLength, std::uint32_t(jpeg.size())),
  };
  std::vector<std::uint8_t> raw(2 + entries.size() * kEntrySize + 4, 0);
  image::PutU16LE(raw.data(), std::uint32_t(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* p = raw.data() + 2 + i * kEntrySize;
    image::PutU16LE(p, entries[i].tag);
    image::PutU16LE(p + 2, entries[i].type);
    image::PutU32LE(p + 4, entries[i].count);
    if (entries[i].bytes.size() <= 4) std::copy(entries[i].bytes.begin(), entries[i].bytes.end(), p + 8);
  }
  // The two rationals go out of line, ahead of the directory.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].bytes.size() <= 4) continue;
    image::PutU32LE(raw.data() + 2 + i * kEntrySize + 8, std::uint32_t(out.Position() - base));
    if (!out.WriteAll(entries[i].bytes.data(), entries[i].bytes.size())) return false;
  }
  const auto directory = std::uint32_t(out.Position() - base);
  return out.WriteAll(raw.data(), raw.size()) && WriteU32At(out, ifd0NextField, directory);
}

bool ParseForJpeg(std::span<const std::uint8_t> payload, IOParams& params, ImageBuffer& image, bool headerOnly) {
  if (!ParseExifPayload(payload, params)) return false;
  params.ExifAsLoaded = BuildPlainExifPayload(params);
  const int orientation = params.TiffOrientation;
  if (params.JpegAutoOrientation && !headerOnly && !image.IsEmpty() && orientation >= 2 && orientation <= 8 &&
      tiff::TransformByOrientation(image, orientation)) {
    params.Width = image.Width();
    params.Height = image.Height();
    // The pixels are upright now: a saved copy must not be turned again.
    params.TiffOrientation = 1;
    params.ExifOrientation = 1;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> BuildForJpeg(const IOParams& params, bool withThumbnail) {
  if (!params.ExifPresent) return std::nullopt;
  // Unchanged fields keep the loaded segment with every tag we do not model.
  const bool loadedSegment = std::any_of(params.JpegMarkers.Entries().begin(), params.JpegMarkers.Entries().end(),
                                         [](const auto& e) { return e.code == 0xE1 && IsExifPayload(e.bytes); });
  if (loadedSegment && !params.ExifAsLoaded.empty() && BuildPlainExifPayload(params) == params.ExifAsLoaded)
    return std::nullopt;
  return BuildExifPayload(params, withThumbnail);
}

}  // namespace

bool ParseExifPayload(std::span<const std::uint8_t> payload, IOParams& params) {
  if (payload.size() < kExifHeader.size() || !std::equal(kExifHeader.begin(), kExifHeader.begin() + 5, payload.begin()))
    return false;
  const std::span<const std::uint8_t> tiff = payload.subspan(kExifHeader.size());
  const auto header = ReadTiffHeader(tiff);
  if (!header) return false;
  image::MemoryStream stream(tiff);
  IOParams found;
  found.ResetInfo();
  if (header->firstOffset > 0xFFFFFFFF) return false;
  const auto firstDirectory = std::uint32_t(header->firstOffset);
  const ExifDirectoryInfo info = ReadExifFields(stream, header->littleEndian, 0, firstDirectory, found);
  const double factor = found.ExifResolutionUnit == 3 ? 2.54 : 1.0;
  found.StoreResolution(0, 0, info.xResolution * factor, info.yResolution * factor);
  CopyExif(found, params);
  params.ExifPresent = true;
  params.ExifThumbnail = std::make_shared<ImageBuffer>();
  // The thumbnail's directory follows the image directory; a link back to
  // it is no thumbnail.
  if (info.nextDirectory != 0 && info.nextDirectory != firstDirectory)
    LoadThumbnail(tiff, *header, info.nextDirectory, *params.ExifThumbnail);
  if (!params.ExifThumbnail->IsEmpty()) tiff::TransformByOrientation(*params.ExifThumbnail, params.TiffOrientation);
  return true;
}

std::vector<std::uint8_t> BuildExifPayload(const IOParams& params, bool withThumbnail) {
  std::vector<std::uint8_t> payload = BuildPlainExifPayload(params);
  if (payload.empty() || !withThumbnail || !params.ExifThumbnail || params.ExifThumbnail->IsEmpty()) return payload;
  const std::size_t plainSize = payload.size();
  image::MemoryStream out;
  if (!out.WriteAll(payload.data(), payload.size())) return payload;
  const auto base = std::int64_t(kExifHeader.size());
  // The image directory comes last, its next-directory field at the end.
  const std::int64_t nextField = std::int64_t(plainSize) - 4;
  const bool written = AppendThumbnail(out, base, nextField, *params.ExifThumbnail, params.TiffOrientation);
  payload = out.TakeBytes();
  // A thumbnail that failed half-way leaves nothing behind the directory.
  if (!written) {
    payload.resize(plainSize);
    std::fill(payload.end() - 4, payload.end(), std::uint8_t(0));
  }
  return payload;
}

const jpeg::ExifCodec& JpegExifCodec() {
  static constexpr jpeg::ExifCodec kCodec{ParseForJpeg, BuildForJpeg};
  return kCodec;
}

}  // namespace lumastamp::formats::metadata

// The EXIF block outside JPEG files (PNG eXIf): the TIFF structure alone,
// kept byte for byte while the record still says what it says, so tags
// the record does not model travel with it.
#include <algorithm>

#include "formats/metadata/copyright.h"
#include "formats/metadata/exif.h"
#include "formats/metadata/exif_layout.h"
#include "image/stream.h"

namespace lumastamp::formats::metadata {

namespace {

using namespace detail;
using image::IOParams;

constexpr std::uint8_t kApp1 = 0xE1;

struct OrientationEntry {
  std::size_t valueAt = 0;  // where the SHORT value lies in the structure
  int value = 0;
  bool little = true;
};

// IFD0's Orientation when it is one SHORT, as the structure stores it.
std::optional<OrientationEntry> FindOrientation(std::span<const std::uint8_t> tiff) {
  image::MemoryStream stream(tiff);
  const auto header = ReadHeader(stream, 0);
  if (!header || header->bigTiff) return std::nullopt;
  Directory ifd0(stream, header->littleEndian, 0);
  if (!ifd0.Load(header->firstOffset)) return std::nullopt;
  const Entry* entry = ifd0.Find(kOrientation);
  if (entry == nullptr || entry->type != kShort || entry->count != 1) return std::nullopt;
  return OrientationEntry{std::size_t(entry->position) + 8, ifd0.U16(entry->value.data()), header->littleEndian};
}

}  // namespace

bool TakeExifTiff(std::span<const std::uint8_t> tiff, IOParams& params) {
  image::MemoryStream stream(tiff);
  const auto header = ReadHeader(stream, 0);
  if (!header || header->bigTiff || header->firstOffset > 0xFFFFFFFF) return false;
  IOParams found;
  found.ResetInfo();
  const ExifDirectoryInfo info =
      ReadExifFields(stream, header->littleEndian, 0, std::uint32_t(header->firstOffset), found);
  const double factor = found.ExifResolutionUnit == 3 ? 2.54 : 1.0;
  found.StoreResolution(0, 0, info.xResolution * factor, info.yResolution * factor);
  CopyExif(found, params);
  params.ExifPresent = true;
  std::vector<std::uint8_t> payload(kExifHeader.begin(), kExifHeader.end());
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  // Kept as a JPEG would keep it: a JPEG save writes it back unchanged too.
  params.JpegMarkers.Append(kApp1, payload);
  params.ExifAsLoaded = BuildPlainExifPayload(params);
  return true;
}

std::vector<std::uint8_t> ExifTiffToCarry(const IOParams& params) {
  if (!params.ExifPresent) return {};
  const std::span<const std::uint8_t> loaded = LoadedExifTiff(params);
  if (!loaded.empty() && !params.ExifAsLoaded.empty()) {
    const auto orientation = FindOrientation(loaded);
    // The fields as loaded, but for an orientation changed by turning the
    // pixels upright: that one is patched into the kept block.
    IOParams compared = params;
    compared.TiffOrientation = orientation ? orientation->value : params.TiffOrientation;
    if (BuildPlainExifPayload(compared) == params.ExifAsLoaded) {
      std::vector<std::uint8_t> tiff(loaded.begin(), loaded.end());
      if (orientation && orientation->value != params.TiffOrientation) {
        const auto value = std::uint16_t(params.TiffOrientation);
        tiff[orientation->valueAt] = std::uint8_t(orientation->little ? value : value >> 8);
        tiff[orientation->valueAt + 1] = std::uint8_t(orientation->little ? value >> 8 : value);
      }
      return tiff;
    }
  }
  const std::vector<std::uint8_t> payload = BuildPlainExifPayload(params);
  if (payload.size() <= kExifHeader.size()) return {};
  return {payload.begin() + std::ptrdiff_t(kExifHeader.size()), payload.end()};
}

}  // namespace lumastamp::formats::metadata

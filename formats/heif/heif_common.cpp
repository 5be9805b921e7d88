/*
 * Tells AVIF from HEIC by the brands in the file-type box, maps libheif errors onto the program's
 * error kinds, and asks the installed libheif which formats it can decode and encode. FamilyOf
 * looks at the major brand first and only then at the compatible brands, bounded by both the box
 * size and the bytes given. Failed is meant to follow each libheif call: it records any failure on
 * the progress object and tells the caller to stop. The four capability checks query libheif once
 * per process and keep the answer.
 */
#include <cstring>

#include "formats/heif/heif.h"
#include "formats/heif/heif_layout.h"

namespace lumastamp::formats::heif {

using image::ErrorKind;

namespace detail {

namespace {

// Each brand is compared on exactly four bytes; "avif" and "avis" mean AV1, the listed HEVC brands
// mean HEIC, and any other brand, such as "mif1", gives None.
Family FamilyOfBrand(const std::uint8_t* brand) {
  static constexpr const char* kAvif[] = {"avif", "avis"};
  static constexpr const char* kHeic[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"};
  for (const char* b : kAvif)
    if (std::memcmp(brand, b, 4) == 0) return Family::Avif;
  for (const char* b : kHeic)
    if (std::memcmp(brand, b, 4) == 0) return Family::Heic;
  return Family::None;
}

}  // namespace

Family FamilyOf(std::span<const std::uint8_t> head) {
  // Fewer than kMinFtypBytes bytes, or a first box that is not "ftyp", names no family at all.
  if (head.size() < kMinFtypBytes || std::memcmp(head.data() + kOffBoxType, "ftyp", 4) != 0) return Family::None;
  if (const Family major = FamilyOfBrand(head.data() + kOffMajorBrand); major != Family::None) return major;
  // The brand list ends at the box size or the end of the bytes given, whichever comes first, and
  // a last brand shorter than four bytes is not read. A 24-byte box yields brands at offsets 16
  // and 20; a box size below 16 yields none.
  const std::uint64_t boxSize = image::GetU32BE(head.data());
  const std::uint64_t end = std::min<std::uint64_t>(boxSize, head.size());
  for (std::uint64_t at = kOffCompatibleBrands; at + 4 <= end; at += 4)
    if (const Family family = FamilyOfBrand(head.data() + at); family != Family::None) return family;
  return Family::None;
}

// On success, progress is left untouched and false comes back.
bool Failed(const heif_error& error, const std::string& what, image::Progress& progress) {
  if (error.code == heif_error_Ok) return false;
  const std::string reason = what + ": " + (error.message ? error.message : "libheif failed");
  // The end-of-data subcode is checked first, so it wins over the codes below; anything matched by
  // none of the checks counts as corrupt.
  ErrorKind kind = ErrorKind::Corrupt;
  if (error.subcode == heif_suberror_End_of_data)
    kind = ErrorKind::Truncated;
  else if (error.subcode == heif_suberror_Security_limit_exceeded || error.code == heif_error_Memory_allocation_error)
    kind = ErrorKind::TooLarge;
  else if (error.code == heif_error_Unsupported_filetype || error.code == heif_error_Unsupported_feature)
    kind = ErrorKind::Unsupported;
  else if (error.code == heif_error_Encoder_plugin_error || error.code == heif_error_Encoding_error)
    kind = ErrorKind::Io;
  progress.Fail(kind, reason);
  return true;
}

}  // namespace detail

bool CanReadAvif() {
  // A static local is set once, on the first call, even when several threads make that call.
  static const bool can = heif_have_decoder_for_format(heif_compression_AV1) != 0;
  return can;
}
bool CanReadHeic() {
  static const bool can = heif_have_decoder_for_format(heif_compression_HEVC) != 0;
  return can;
}
bool CanWriteAvif() {
  static const bool can = heif_have_encoder_for_format(heif_compression_AV1) != 0;
  return can;
}
bool CanWriteHeic() {
  static const bool can = heif_have_encoder_for_format(heif_compression_HEVC) != 0;
  return can;
}

// The file size is not used; the brands alone decide.
bool IsAvif(std::span<const std::uint8_t> head, std::int64_t) { return detail::FamilyOf(head) == detail::Family::Avif; }
bool IsHeic(std::span<const std::uint8_t> head, std::int64_t) { return detail::FamilyOf(head) == detail::Family::Heic; }

}  // namespace lumastamp::formats::heif

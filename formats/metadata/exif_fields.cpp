/*
 * Builds the single table of EXIF fields that both the reader and the writer walk. Each row names
 * a tag, the directory it belongs in, how its value is encoded, when it is written, and the
 * ExifFields member it fills or comes from. The small helper functions fill in the FieldSpec
 * defaults that most rows share, so each row states only what differs. FieldTable builds the table
 * on its first call and then hands out a view of it. IsModelledTag answers from that table plus a
 * few tags handled elsewhere, which tells the reader which entries must not also be carried as raw
 * bytes.
 */
#include <algorithm>
#include <vector>

#include "formats/metadata/exif_layout.h"

namespace lumastamp::formats::metadata::detail {

namespace {

using F = image::ExifFields;

// Text rows leave type at the FieldSpec default, because the writer encodes Kind::Text as ASCII
// with a terminating zero whatever type says.
FieldSpec Text(std::uint16_t tag, Where dir, std::string F::*m, When when = When::NotEmpty) {
  return {tag, dir, Kind::Text, when, m};
}
// The type chosen here is written as is, so the version rows pass kUndefined and the
// reference-letter rows keep kAscii; either way the value is at most four bytes held in the entry.
FieldSpec EntryText(std::uint16_t tag, Where dir, std::string F::*m, When when, FieldType type = kAscii) {
  return {tag, dir, Kind::EntryText, when, m, type};
}
// Defaults to SHORT and Always; rows passing kLong or kUndefined make EntryFor write a LONG or a
// single clamped byte instead.
FieldSpec Integer(std::uint16_t tag, Where dir, int F::*m, When when = When::Always, FieldType type = kShort) {
  return {tag, dir, Kind::Integer, when, m, type};
}
// Plain RATIONAL makes the writer clamp negative values to 0, so any row whose value may be
// negative must pass kSRational.
FieldSpec Real(std::uint16_t tag, Where dir, double F::*m, When when = When::Always,
               FieldType type = kRational) {
  return {tag, dir, Kind::Real, when, m, type};
}
// N picks the RealArray alternative from the member's array size. Reals rows keep the default
// kRational, and the writer always writes them unsigned.
template <std::size_t N>
FieldSpec Reals(std::uint16_t tag, Where dir, std::array<double, N> F::*m) {
  return {tag, dir, Kind::Reals, When::Always, RealArray(m)};
}
// Wide texts exist only in the image directory and are left out when empty.
FieldSpec Wide(std::uint16_t tag, std::u16string F::*m) {
  return {tag, Where::Ifd0, Kind::WideText, When::NotEmpty, m};
}

// Rows are grouped by directory for reading, but every user filters on the directory and
// DirectoryWriter::Write sorts by tag, so row order does not decide the order in the file.
std::vector<FieldSpec> BuildTable() {
  constexpr Where kIfd0 = Where::Ifd0, kExif = Where::Exif, kGps = Where::Gps;
  // GPS reference letters the source did not have are not made up: an
  // empty one is no reference, and readers refuse a count of 0.
  constexpr When kRef = When::NotEmpty;
  // The ISO row is built directly because no helper makes Kind::Integers; its type stays
  // kRational, which the writer ignores by always writing SHORTs. NotMinusOne rows leave out a
  // value of -1, and the rating row leaves out any negative value.
  return {
      Text(270, kIfd0, &F::ExifImageDescription),
      Text(271, kIfd0, &F::ExifMake),
      Text(272, kIfd0, &F::ExifModel),
      Text(305, kIfd0, &F::ExifSoftware),
      Text(306, kIfd0, &F::ExifDateTime),
      Text(315, kIfd0, &F::ExifArtist),
      Reals(318, kIfd0, &F::ExifWhitePoint),
      Reals(319, kIfd0, &F::ExifPrimaryChromaticities),
      Reals(529, kIfd0, &F::ExifYCbCrCoefficients),
      Integer(531, kIfd0, &F::ExifYCbCrPositioning),
      Reals(532, kIfd0, &F::ExifReferenceBlackWhite),
      Integer(18246, kIfd0, &F::ExifRating, When::NotNegative),
      Text(33432, kIfd0, &F::ExifCopyright),
      Wide(40091, &F::ExifXPTitle),
      Wide(40092, &F::ExifXPComment),
      Wide(40093, &F::ExifXPAuthor),
      Wide(40094, &F::ExifXPKeywords),
      Wide(40095, &F::ExifXPSubject),

      Real(33434, kExif, &F::ExifExposureTime),
      Real(33437, kExif, &F::ExifFNumber),
      Integer(34850, kExif, &F::ExifExposureProgram),
      FieldSpec{34855, kExif, Kind::Integers, When::Always, &F::ExifISOSpeedRatings},
      // The version and source tags are UNDEFINED bytes, as readers check.
      EntryText(36864, kExif, &F::ExifVersion, When::NotEmpty, kUndefined),
      Text(36867, kExif, &F::ExifDateTimeOriginal),
      Text(36868, kExif, &F::ExifDateTimeDigitized),
      Real(37122, kExif, &F::ExifCompressedBitsPerPixel),
      // APEX values below 1 (long exposures, dim scenes, negative bias) are
      // negative: signed rationals keep them.
      Real(37377, kExif, &F::ExifShutterSpeedValue, When::Always, kSRational),
      Real(37378, kExif, &F::ExifApertureValue),
      Real(37379, kExif, &F::ExifBrightnessValue, When::Always, kSRational),
      Real(37380, kExif, &F::ExifExposureBiasValue, When::Always, kSRational),
      Real(37381, kExif, &F::ExifMaxApertureValue),
      Real(37382, kExif, &F::ExifSubjectDistance),
      Integer(37383, kExif, &F::ExifMeteringMode),
      Integer(37384, kExif, &F::ExifLightSource),
      Integer(37385, kExif, &F::ExifFlash),
      Real(37386, kExif, &F::ExifFocalLength),
      Text(37520, kExif, &F::ExifSubsecTime),
      Text(37521, kExif, &F::ExifSubsecTimeOriginal),
      Text(37522, kExif, &F::ExifSubsecTimeDigitized),
      EntryText(40960, kExif, &F::ExifFlashPixVersion, When::NotEmpty, kUndefined),
      Integer(40961, kExif, &F::ExifColorSpace),
      // LONG holds any width, and libtiff takes no other type for these.
      Integer(40962, kExif, &F::ExifPixelXDimension, When::Always, kLong),
      Integer(40963, kExif, &F::ExifPixelYDimension, When::Always, kLong),
      Text(40964, kExif, &F::ExifRelatedSoundFile),
      Real(41486, kExif, &F::ExifFocalPlaneXResolution),
      Real(41487, kExif, &F::ExifFocalPlaneYResolution),
      Integer(41488, kExif, &F::ExifFocalPlaneResolutionUnit),
      Real(41493, kExif, &F::ExifExposureIndex),
      Integer(41495, kExif, &F::ExifSensingMethod),
      Integer(41728, kExif, &F::ExifFileSource, When::Always, kUndefined),
      Integer(41729, kExif, &F::ExifSceneType, When::Always, kUndefined),
      Integer(41986, kExif, &F::ExifExposureMode, When::NotMinusOne),
      Integer(41987, kExif, &F::ExifWhiteBalance, When::NotMinusOne),
      Real(41988, kExif, &F::ExifDigitalZoomRatio, When::NotMinusOne),
      Integer(41989, kExif, &F::ExifFocalLengthIn35mmFilm, When::NotMinusOne),
      Integer(41990, kExif, &F::ExifSceneCaptureType, When::NotMinusOne),
      Integer(41991, kExif, &F::ExifGainControl, When::NotMinusOne),
      Integer(41992, kExif, &F::ExifContrast, When::NotMinusOne),
      Integer(41993, kExif, &F::ExifSaturation, When::NotMinusOne),
      Integer(41994, kExif, &F::ExifSharpness, When::NotMinusOne),
      Integer(41996, kExif, &F::ExifSubjectDistanceRange, When::NotMinusOne),
      Text(42016, kExif, &F::ExifImageUniqueID),

      EntryText(1, kGps, &F::ExifGPSLatitudeRef, kRef),
      Reals(2, kGps, &F::ExifGPSLatitude),
      EntryText(3, kGps, &F::ExifGPSLongitudeRef, kRef),
      Reals(4, kGps, &F::ExifGPSLongitude),
      Real(6, kGps, &F::ExifGPSAltitude),
      Reals(7, kGps, &F::ExifGPSTimeStamp),
      Text(8, kGps, &F::ExifGPSSatellites),
      EntryText(9, kGps, &F::ExifGPSStatus, kRef),
      EntryText(10, kGps, &F::ExifGPSMeasureMode, kRef),
      Real(11, kGps, &F::ExifGPSDOP),
      EntryText(12, kGps, &F::ExifGPSSpeedRef, kRef),
      Real(13, kGps, &F::ExifGPSSpeed),
      EntryText(14, kGps, &F::ExifGPSTrackRef, kRef),
      Real(15, kGps, &F::ExifGPSTrack),
      EntryText(16, kGps, &F::ExifGPSImgDirectionRef, kRef),
      Real(17, kGps, &F::ExifGPSImgDirection),
      Text(18, kGps, &F::ExifGPSMapDatum),
      EntryText(19, kGps, &F::ExifGPSDestLatitudeRef, kRef),
      Reals(20, kGps, &F::ExifGPSDestLatitude),
      EntryText(21, kGps, &F::ExifGPSDestLongitudeRef, kRef),
      Reals(22, kGps, &F::ExifGPSDestLongitude),
      EntryText(23, kGps, &F::ExifGPSDestBearingRef, kRef),
      Real(24, kGps, &F::ExifGPSDestBearing),
      EntryText(25, kGps, &F::ExifGPSDestDistanceRef, kRef),
      Real(26, kGps, &F::ExifGPSDestDistance),
      Text(29, kGps, &F::ExifGPSDateStamp),
  };
}

}  // namespace

// The function-local static is initialised once, safely under concurrent first calls. The returned
// span points into it for the rest of the program.
std::span<const FieldSpec> FieldTable() {
  static const std::vector<FieldSpec> table = BuildTable();
  return table;
}

// Only the EXIF, GPS and interoperability directories are asked about by the reader. A tag
// answered true there is neither carried as raw bytes nor duplicated on writing.
bool IsModelledTag(Where directory, std::uint16_t tag) {
  switch (directory) {
    // The maker note is rebuilt on its own, and the interoperability pointer leads to a directory
    // read separately, so neither may be carried raw as well.
    case Where::Exif:
      // The user comment is carried as stored as well: its text fields
      // cannot say which character code and padding it had.
      if (tag == kMakerNote || tag == kInteropIfd) return true;
      break;
    // The GPS version and altitude reference are read into string fields by their own code and
    // written back by GpsDirectoryEntries.
    case Where::Gps:
      if (tag == kGpsVersionId || tag == kGpsAltitudeRef) return true;
      break;
    // No table row is in the interoperability directory, so each of its tags falls through,
    // matches nothing and is carried as stored.
    case Where::Ifd0:
    case Where::Interop: break;
  }
  // This is a linear scan of the whole table. It runs once per directory entry.
  const auto table = FieldTable();
  return std::any_of(table.begin(), table.end(), [&](const FieldSpec& f) { return f.directory == directory && f.tag == tag; });
}

}  // namespace lumastamp::formats::metadata::detail

/*
 * Helpers for the EXIF tests: per-test temp paths, whole-file byte reads and writes, a camera TIFF
 * built with exiftool, a side-by-side reading of one fixed tag list, and hand-built TIFF payloads.
 * ComparedTags is the single ordered list that ExiftoolValues asks exiftool for. Each entry's
 * function renders the matching IOParams field in exiftool's -n notation, and SameValue judges
 * each pair. PayloadBuilder's buffer starts with the "Exif\0\0" prefix and a TIFF header.
 * Directories are appended after that header, and SetFirstDirectory then patches the header to
 * point at the first one.
 */
#include "exif_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "image/stream.h"

namespace lumastamp::formats::metadata::testing {

// The current test's name keeps tests in one run from sharing files, and "x" is used outside a
// test; e.g. test Foo with name "a.jpg" gives TempDir() + "exif_Foo_a.jpg".
std::string TempPath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "exif_" + (info ? std::string(info->name()) : "x") + "_" + name;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file; write failures are not reported.
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool MakeCameraTiff(const std::string& path) {
  std::remove(path.c_str());  // exiftool never overwrites
  int status = 0;
  // -o writes a new file at `path` holding the TIFF's pixels plus every tag copied from the Canon
  // JPEG; stderr is merged into the captured text, and only the exit status decides the result.
  RunCommand("exiftool -q -o '" + path + "' -TagsFromFile '" + CorpusPath("jpeg/Canon_40D.jpg") + "' -all:all '" +
                 CorpusPath("tiff/rgb-3c-8b.tiff") + "' 2>&1",
             &status);
  return status == 0;
}

namespace {

using image::IOParams;

// "%.10g" keeps ten significant digits and drops trailing zeros, e.g. 0.005 gives "0.005" and
// 1.0/3 gives "0.3333333333".
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}
// Cuts a fixed-length field at its first NUL; a string without one is returned whole.
std::string Text(const std::string& s) { return s.substr(0, s.find('\0')); }
std::string Int(int v) { return std::to_string(v); }
// exiftool converts APEX values; an absent one is the record's 0.
std::string Apex(double converted, double raw) { return raw == 0 ? "0" : Number(converted); }
// Folds degrees, minutes and seconds into decimal degrees without a sign, e.g. {41, 23, 30} gives
// 41 + 0.38333 + 0.00833, printed as "41.39166667".
std::string Degrees(const std::array<double, 3>& dms) { return Number(dms[0] + dms[1] / 60 + dms[2] / 3600); }

}  // namespace

// Built once on first call. ExiftoolValues pairs exiftool's output lines with this list by
// position, so the order of entries is the order of the lines.
const std::vector<ComparedTag>& ComparedTags() {
  static const std::vector<ComparedTag> tags = {
      {"IFD0:ImageDescription", [](const IOParams& p) { return p.ExifImageDescription; }},
      {"IFD0:Make", [](const IOParams& p) { return p.ExifMake; }},
      {"IFD0:Model", [](const IOParams& p) { return p.ExifModel; }},
      {"IFD0:Orientation", [](const IOParams& p) { return Int(p.ExifOrientation); }},
      {"IFD0:ResolutionUnit", [](const IOParams& p) { return Int(p.ExifResolutionUnit); }},
      {"IFD0:Software", [](const IOParams& p) { return p.ExifSoftware; }},
      {"IFD0:ModifyDate", [](const IOParams& p) { return p.ExifDateTime; }},
      {"IFD0:Artist", [](const IOParams& p) { return p.ExifArtist; }},
      {"IFD0:Copyright", [](const IOParams& p) { return p.ExifCopyright; }},
      {"IFD0:YCbCrPositioning", [](const IOParams& p) { return Int(p.ExifYCbCrPositioning); }},
      {"IFD0:Rating", [](const IOParams& p) { return Int(p.ExifRating); }},
      {"ExifIFD:ExposureTime", [](const IOParams& p) { return Number(p.ExifExposureTime); }},
      {"ExifIFD:FNumber", [](const IOParams& p) { return Number(p.ExifFNumber); }},
      {"ExifIFD:ExposureProgram", [](const IOParams& p) { return Int(p.ExifExposureProgram); }},
      {"ExifIFD:ISO", [](const IOParams& p) { return Int(p.ExifISOSpeedRatings[0]); }},
      {"ExifIFD:ExifVersion", [](const IOParams& p) { return Text(p.ExifVersion); }},
      {"ExifIFD:DateTimeOriginal", [](const IOParams& p) { return p.ExifDateTimeOriginal; }},
      {"ExifIFD:CreateDate", [](const IOParams& p) { return p.ExifDateTimeDigitized; }},
      {"ExifIFD:ShutterSpeedValue", [](const IOParams& p) { return Apex(std::pow(2.0, -p.ExifShutterSpeedValue), p.ExifShutterSpeedValue); }},
      {"ExifIFD:ApertureValue", [](const IOParams& p) { return Apex(std::pow(2.0, p.ExifApertureValue / 2), p.ExifApertureValue); }},
      {"ExifIFD:ExposureCompensation", [](const IOParams& p) { return Number(p.ExifExposureBiasValue); }},
      {"ExifIFD:MeteringMode", [](const IOParams& p) { return Int(p.ExifMeteringMode); }},
      {"ExifIFD:Flash", [](const IOParams& p) { return Int(p.ExifFlash); }},
      {"ExifIFD:FocalLength", [](const IOParams& p) { return Number(p.ExifFocalLength); }},
      {"ExifIFD:SubSecTimeOriginal", [](const IOParams& p) { return p.ExifSubsecTimeOriginal; }},
      {"ExifIFD:FlashpixVersion", [](const IOParams& p) { return Text(p.ExifFlashPixVersion); }},
      {"ExifIFD:ColorSpace", [](const IOParams& p) { return Int(p.ExifColorSpace); }},
      {"ExifIFD:ExifImageWidth", [](const IOParams& p) { return Int(p.ExifPixelXDimension); }},
      {"ExifIFD:ExifImageHeight", [](const IOParams& p) { return Int(p.ExifPixelYDimension); }},
      {"ExifIFD:FocalPlaneXResolution", [](const IOParams& p) { return Number(p.ExifFocalPlaneXResolution); }},
      {"ExifIFD:FocalPlaneResolutionUnit", [](const IOParams& p) { return Int(p.ExifFocalPlaneResolutionUnit); }},
      {"ExifIFD:ExposureMode", [](const IOParams& p) { return Int(p.ExifExposureMode); }},
      {"ExifIFD:WhiteBalance", [](const IOParams& p) { return Int(p.ExifWhiteBalance); }},
      {"ExifIFD:SceneCaptureType", [](const IOParams& p) { return Int(p.ExifSceneCaptureType); }},
      {"ExifIFD:ImageUniqueID", [](const IOParams& p) { return p.ExifImageUniqueID; }},
      {"GPS:GPSVersionID", [](const IOParams& p) {
         std::string v = p.ExifGPSVersionID;
         for (char& c : v) c = c == '.' ? ' ' : c;
         return v;
       }},
      {"GPS:GPSLatitudeRef", [](const IOParams& p) { return Text(p.ExifGPSLatitudeRef); }},
      {"GPS:GPSLatitude", [](const IOParams& p) { return Degrees(p.ExifGPSLatitude); }},
      {"GPS:GPSLongitude", [](const IOParams& p) { return Degrees(p.ExifGPSLongitude); }},
      {"GPS:GPSAltitude", [](const IOParams& p) { return Number(p.ExifGPSAltitude); }},
      {"GPS:GPSMapDatum", [](const IOParams& p) { return p.ExifGPSMapDatum; }},
  };
  return tags;
}

std::map<std::string, std::string> ExiftoolValues(const std::string& path) {
  // -n prints raw numbers, -S prints short "Name: value" lines, and -f prints "-" for a tag the
  // file lacks, so every requested tag yields a line.
  std::string command = "exiftool -n -S -f";
  for (const ComparedTag& tag : ComparedTags()) command += std::string(" -") + tag.exiftoolTag;
  command += " '" + path + "' 2>/dev/null";
  std::istringstream lines(RunCommand(command));
  std::map<std::string, std::string> values;
  std::string line;
  std::size_t i = 0;
  // -f prints one line per requested tag, in order.
  while (std::getline(lines, line) && i < ComparedTags().size()) {
    // Each value is keyed by the requested group:name at position i, not by the printed name,
    // which has no group. A line without ": " stores an empty value. If exiftool prints fewer
    // lines, the map comes out smaller.
    const std::size_t colon = line.find(": ");
    values[ComparedTags()[i++].exiftoolTag] = colon == std::string::npos ? "" : line.substr(colon + 2);
  }
  return values;
}

bool SameValue(const std::string& theirs, const std::string& ours) {
  if (theirs == ours) return true;
  // exiftool shows a missing tag as "-"; the record then keeps its default.
  if (theirs == "-") return ours.empty() || ours == "0" || ours == "-1";
  // Otherwise both sides are compared as whitespace-separated numbers. The tolerance is 1e-6 times
  // exiftool's value, with a floor of 1, e.g. 5000.25 allows a difference of about 0.005.
  std::istringstream a(theirs), b(ours);
  double x = 0, y = 0;
  bool any = false;
  while (a >> x) {
    if (!(b >> y) || std::fabs(x - y) > 1e-6 * std::max(1.0, std::fabs(x))) return false;
    any = true;
  }
  // Requires at least one number, exiftool's text read to its end (so "12 abc" fails), and no
  // extra number on our side (so "2 2 0 0" against "2 2 0" fails).
  return any && a.eof() && !(b >> y);
}

// After the 6-byte prefix comes the TIFF header: "II" for little-endian, 42, and a first-directory
// offset of 8, right after the header. Size() therefore starts at 8.
PayloadBuilder::PayloadBuilder() : bytes_{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0} {}

std::uint32_t PayloadBuilder::Append(std::span<const std::uint8_t> bytes) {
  // Pads to an even TIFF offset before appending, e.g. at Size() 13 a zero byte is added and the
  // data lands at 14.
  if (Size() % 2) bytes_.push_back(0);
  const std::uint32_t at = Size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return at;
}

std::uint32_t PayloadBuilder::AppendDirectory(const std::vector<Entry>& entries, std::uint32_t next) {
  // The directory is a 2-byte entry count, 12 bytes per entry and a 4-byte next offset; e.g. 3
  // entries take 42 bytes.
  Bytes raw(2 + entries.size() * 12 + 4);
  image::PutU16LE(raw.data(), std::uint32_t(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* p = raw.data() + 2 + i * 12;
    image::PutU16LE(p, entries[i].tag);
    image::PutU16LE(p + 2, entries[i].type);
    image::PutU32LE(p + 4, entries[i].count);
    // The value field is written as one 32-bit number, so a value shorter than 4 bytes sits in its
    // low, first bytes.
    image::PutU32LE(p + 8, entries[i].value);
  }
  image::PutU32LE(raw.data() + raw.size() - 4, next);
  return Append(raw);
}

// Index 10 is the 6-byte prefix plus 4 bytes into the TIFF header, the first-directory offset the
// constructor set to 8.
void PayloadBuilder::SetFirstDirectory(std::uint32_t offset) { image::PutU32LE(bytes_.data() + 10, offset); }

}  // namespace lumastamp::formats::metadata::testing

#include "app/stamp_metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "formats/metadata/copyright.h"
#include "formats/metadata/xmp.h"

namespace lumastamp::app {

namespace {

// Text that is too short or has neither shape gives an empty string, so the caller falls through
// to its next source. Only the first character and the separator are checked; positions 5-6 and
// 8-9 are copied unchecked.
std::string DayOf(const std::string& stamp) {
  // "YYYY:MM:DD ...", "YYYY-MM-DD..." or IPTC "YYYYMMDD".
  if (stamp.size() >= 10 && std::isdigit(static_cast<unsigned char>(stamp[0])) && (stamp[4] == ':' || stamp[4] == '-'))
    return stamp.substr(0, 4) + "-" + stamp.substr(5, 2) + "-" + stamp.substr(8, 2);
  if (stamp.size() == 8 && std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2);
  return {};
}

std::string FileDay(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  std::tm local{};
  // The result is empty when the file cannot be stat'ed or its time cannot be converted; the day
  // is taken in local time.
  if (localtime_r(&info.st_mtime, &local) == nullptr) return {};
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string IptcText(const image::IptcInfoList& list, std::uint8_t dataset) {
  // Returns the raw bytes of the first record-2 item with this dataset, unchecked as text.
  for (const auto& item : list.Items())
    if (item.record == 2 && item.dataset == dataset) return std::string(item.data.begin(), item.data.end());
  return {};
}

std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values)
    if (!v.empty()) return v;
  return {};
}

}  // namespace

PictureFacts FactsOf(const image::IOParams& params, const std::string& path, int shownWidth, int shownHeight) {
  PictureFacts facts;
  const std::span<const std::uint8_t> exif = formats::metadata::LoadedExifTiff(params);
  const std::string& xmp = params.XmpPacket;
  facts.date = FirstNonEmpty({DayOf(params.ExifDateTimeOriginal), DayOf(params.ExifDateTime),
                              DayOf(IptcText(params.IptcInfo, 55)), DayOf(formats::metadata::XmpValue(xmp, "photoshop:DateCreated")),
                              DayOf(formats::metadata::XmpValue(xmp, "exif:DateTimeOriginal")), DayOf(formats::metadata::XmpValue(xmp, "xmp:CreateDate")),
                              FileDay(path)});
  facts.year = facts.date.substr(0, 4);
  facts.author = FirstNonEmpty({params.ExifArtist, IptcText(params.IptcInfo, 80), formats::metadata::XmpValue(xmp, "dc:creator")});
  facts.copyright =
      FirstNonEmpty({params.ExifCopyright, IptcText(params.IptcInfo, 116), formats::metadata::XmpValue(xmp, "dc:rights")});
  std::string model = params.ExifModel;
  const std::string& make = params.ExifMake;
  // Many makers repeat their name in the model.
  if (!make.empty() && model.rfind(make, 0) != 0) model = make + (model.empty() ? "" : " " + model);
  facts.camera = FirstNonEmpty({model, formats::metadata::XmpValue(xmp, "tiff:Model")});
  facts.lens = FirstNonEmpty({formats::metadata::ExifSubText(exif, 0xA434), formats::metadata::XmpValue(xmp, "exifEX:LensModel"), formats::metadata::XmpValue(xmp, "aux:Lens")});
  facts.filename = std::filesystem::path(path).filename().string();
  facts.width = std::to_string(shownWidth);
  facts.height = std::to_string(shownHeight);
  // Only these four texts are trimmed; the date and the filename are left as they are.
  for (std::string* text : {&facts.author, &facts.copyright, &facts.camera, &facts.lens})
    while (!text->empty() && (text->back() == ' ' || text->back() == '\0')) text->pop_back();
  return facts;
}

}  // namespace lumastamp::app

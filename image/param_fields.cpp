// The record's fields by name. Each format group adds its rows here.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <string>

#include "image/image_buffer.h"
#include "image/io_params.h"

namespace lumastamp::image {

namespace {

// Accepts only a whole decimal integer within [low, high]. std::from_chars takes no leading spaces
// or plus sign, and the end check rejects trailing text, so "12" and "-1" pass while " 12", "+5",
// "12px" and an empty string fail. On failure `out` is left untouched.
bool ParseInt(std::string_view text, long long low, long long high, long long& out) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

// Case-sensitive: "true" and "on" are accepted but "True" is not. On failure `out` keeps its old
// value, which leaves the record unchanged when a bool setter fails.
bool ParseBool(std::string_view text, bool& out) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return out = true, true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return out = false, true;
  return false;
}

// A field held as an integer member (any integral type) within a range.
template <typename T>
ParamField IntField(std::string_view name, std::string_view group, bool save, T IOParams::*member, long long low,
                    long long high) {
  // Unary plus promotes byte-sized members to int so they print as numbers. The setter parses into
  // a long long first; the caller's low and high bounds are what keep the cast to T within T's
  // range.
  return ParamField{name, group, save, [member = member](const IOParams& p) { return std::to_string(+(p.*member)); },
                    [member, low, high](IOParams& p, std::string_view text) {
                      long long v;
                      if (!ParseInt(text, low, high, v)) return false;
                      p.*member = T(v);
                      return true;
                    }};
}

// Each row pairs a stored code with the name EnumField accepts and ValueNameOf reports. The names
// are lowercase because the matcher lowers only the input side.
constexpr ParamValueName kTiffCompressionNames[] = {
    {0, "none"},  {1, "ccitt-rle"}, {2, "group3-1d"}, {3, "group3-2d"}, {4, "group4"},         {5, "lzw"},
    {6, "old-jpeg"}, {7, "jpeg"},   {8, "packbits"},  {9, "deflate"},   {10, "adobe-deflate"},
};
constexpr ParamValueName kTiffPhotometricNames[] = {
    {0, "white-is-zero"}, {1, "black-is-zero"}, {2, "rgb"},    {3, "palette"},
    {4, "transparency-mask"}, {5, "cmyk"},      {6, "ycbcr"}, {7, "cielab"},
};
constexpr ParamValueName kJpegColorSpaceNames[] = {
    {0, "rgb"}, {1, "gray"}, {2, "ycbcr"}, {3, "cmyk"}, {4, "ycck"},
};
constexpr ParamValueName kJpegDctNames[] = {{0, "integer"}, {1, "fast"}, {2, "float"}};
constexpr ParamValueName kChromaNames[] = {{0, "2x1"}, {1, "2x2"}, {2, "1x1"}, {3, "1x2"}, {4, "4x1"}};
constexpr ParamValueName kRunLengthNames[] = {{0, "none"}, {1, "rle"}};
constexpr ParamValueName kDeflateLevelNames[] = {{0, "fastest"}, {1, "default"}, {2, "best"}};
constexpr ParamValueName kJ2000ColorSpaceNames[] = {{0, "gray"}, {1, "rgb"}, {2, "ycbcr"}};
constexpr ParamValueName kFillOrderNames[] = {{1, "msb-first"}, {2, "lsb-first"}};

// An IntField whose values also have names; a name is case-insensitive.
template <typename T>
ParamField EnumField(std::string_view name, std::string_view group, T IOParams::*member, long long low,
                     long long high, std::span<const ParamValueName> names) {
  // Starts from IntField so the getter still prints the number; only the setter and the name table
  // are replaced.
  ParamField field = IntField(name, group, true, member, low, high);
  field.valueNames = names;
  // Names are tried before numbers. For example, "LZW" matches "lzw" and stores 5, while "5" finds
  // no name and falls through to ParseInt.
  field.set = [member, low, high, names](IOParams& p, std::string_view text) {
    for (const ParamValueName& value : names) {
      // The size check comes first because std::equal with three iterators reads as many table
      // characters as the input has.
      const bool same = value.name.size() == text.size() &&
                        std::equal(text.begin(), text.end(), value.name.begin(),
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (same) {
        p.*member = T(value.code);
        return true;
      }
    }
    // A number need not have a name; any value inside [low, high] is stored.
    long long v;
    if (!ParseInt(text, low, high, v)) return false;
    p.*member = T(v);
    return true;
  };
  return field;
}

ParamField BoolField(std::string_view name, std::string_view group, bool save, bool IOParams::*member) {
  // Writes "true" or "false", both of which ParseBool accepts, so a printed value can be set
  // again. The setter writes through ParseBool, which leaves the member unchanged on bad text.
  return ParamField{name, group, save, [member = member](const IOParams& p) { return std::string(p.*member ? "true" : "false"); },
                    [member](IOParams& p, std::string_view text) { return ParseBool(text, p.*member); }};
}

// EXIF: what the file said, shown by `info`. The texts a copyright notice
// is about may also be set; setting one makes the saved file carry EXIF.
std::string ExifNumber(double v) {
  char text[32];
  // %.10g keeps up to ten significant digits and drops trailing zeros. For example, 0.004 prints
  // as "0.004" and 1.0/3 as "0.3333333333"; very large or very small values switch to exponent
  // form.
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

template <std::size_t N>
std::string ExifNumbers(const std::array<double, N>& values) {
  // Joins the values with commas and no spaces, e.g. {51, 30, 12.5} gives "51,30,12.5".
  std::string text;
  for (double v : values) {
    if (!text.empty()) text += ',';
    text += ExifNumber(v);
  }
  return text;
}

// Short reference texts keep their padding zeros in the record.
std::string ExifText(const std::string& text) { return text.substr(0, text.find('\0')); }

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is combined into one code point. For example, 0xD83D
    // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is encoded on
    // its own as a three-byte sequence.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    // Uses the UTF-8 lengths: one byte below 0x80, two below 0x800, three below 0x10000, four
    // above. Each continuation byte carries six bits under the 10xxxxxx prefix.
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

ParamField ExifInfo(std::string_view name, std::function<std::string(const IOParams&)> get) {
  // A null setter together with saveField false makes the row display-only, and
  // ParseParamAssignment refuses it.
  return ParamField{name, "Exif", false, std::move(get), nullptr};
}

ParamField ExifTextField(std::string_view name, std::string ExifFields::*member) {
  // The getter returns the stored text as is, without the zero-byte trimming that ExifText applies
  // to the read-only texts.
  return ParamField{name, "Exif", true, [member = member](const IOParams& p) { return p.*member; },
                    [member](IOParams& p, std::string_view t) {
                      // Any text is accepted, including an empty one.
                      p.*member = std::string(t);
                      p.ExifPresent = true;
                      return true;
                    }};
}

void AddExifFields(std::vector<ParamField>& f) {
  using F = ExifFields;
  // These first two rows describe the EXIF block as a whole rather than one tag.
  f.push_back(ExifInfo("ExifPresent", [](const IOParams& p) { return std::string(p.ExifPresent ? "true" : "false"); }));
  f.push_back(ExifInfo("ExifThumbnail", [](const IOParams& p) {
    // Shows the thumbnail's size, e.g. "160x120", only when a thumbnail exists and is not empty;
    // otherwise shows "none".
    return p.ExifThumbnail && !p.ExifThumbnail->IsEmpty()
               ? std::to_string(p.ExifThumbnail->Width()) + "x" + std::to_string(p.ExifThumbnail->Height())
               : std::string("none");
  }));
  f.push_back(ExifTextField("ExifImageDescription", &F::ExifImageDescription));
  f.push_back(ExifTextField("ExifArtist", &F::ExifArtist));
  f.push_back(ExifTextField("ExifCopyright", &F::ExifCopyright));
  f.push_back(ExifTextField("ExifSoftware", &F::ExifSoftware));
  // These texts are display-only, unlike the four rows above, and are cut at their first zero byte
  // when shown.
  const std::pair<std::string_view, std::string F::*> texts[] = {
      {"ExifMake", &F::ExifMake}, {"ExifModel", &F::ExifModel}, {"ExifDateTime", &F::ExifDateTime},
      {"ExifDateTimeOriginal", &F::ExifDateTimeOriginal}, {"ExifDateTimeDigitized", &F::ExifDateTimeDigitized},
      {"ExifVersion", &F::ExifVersion}, {"ExifUserComment", &F::ExifUserComment},
      {"ExifImageUniqueID", &F::ExifImageUniqueID}, {"ExifGPSVersionID", &F::ExifGPSVersionID},
      {"ExifGPSLatitudeRef", &F::ExifGPSLatitudeRef}, {"ExifGPSLongitudeRef", &F::ExifGPSLongitudeRef},
      {"ExifGPSAltitudeRef", &F::ExifGPSAltitudeRef}, {"ExifGPSMapDatum", &F::ExifGPSMapDatum},
      {"ExifGPSDateStamp", &F::ExifGPSDateStamp},
  };
  // The init-capture copies the structured binding into the lambda, because a structured binding
  // could not be captured directly before C++20.
  for (const auto& [name, member] : texts)
    f.push_back(ExifInfo(name, [member = member](const IOParams& p) { return ExifText(p.*member); }));
  const std::pair<std::string_view, int F::*> integers[] = {
      {"ExifOrientation", &F::ExifOrientation}, {"ExifResolutionUnit", &F::ExifResolutionUnit},
      {"ExifRating", &F::ExifRating}, {"ExifExposureProgram", &F::ExifExposureProgram},
      {"ExifMeteringMode", &F::ExifMeteringMode}, {"ExifFlash", &F::ExifFlash},
      {"ExifColorSpace", &F::ExifColorSpace}, {"ExifPixelXDimension", &F::ExifPixelXDimension},
      {"ExifPixelYDimension", &F::ExifPixelYDimension}, {"ExifExposureMode", &F::ExifExposureMode},
      {"ExifWhiteBalance", &F::ExifWhiteBalance}, {"ExifFocalLengthIn35mmFilm", &F::ExifFocalLengthIn35mmFilm},
  };
  for (const auto& [name, member] : integers)
    f.push_back(ExifInfo(name, [member = member](const IOParams& p) { return std::to_string(p.*member); }));
  // The resolutions come from member functions rather than fields, so they get their own rows.
  f.push_back(ExifInfo("ExifXResolution", [](const IOParams& p) { return ExifNumber(p.ExifXResolution()); }));
  f.push_back(ExifInfo("ExifYResolution", [](const IOParams& p) { return ExifNumber(p.ExifYResolution()); }));
  const std::pair<std::string_view, double F::*> reals[] = {
      {"ExifExposureTime", &F::ExifExposureTime}, {"ExifFNumber", &F::ExifFNumber},
      {"ExifExposureBiasValue", &F::ExifExposureBiasValue}, {"ExifFocalLength", &F::ExifFocalLength},
      {"ExifGPSAltitude", &F::ExifGPSAltitude},
  };
  for (const auto& [name, member] : reals)
    f.push_back(ExifInfo(name, [member = member](const IOParams& p) { return ExifNumber(p.*member); }));
  // Only the first ISO rating is shown.
  f.push_back(ExifInfo("ExifISOSpeedRatings", [](const IOParams& p) { return std::to_string(p.ExifISOSpeedRatings[0]); }));
  f.push_back(ExifInfo("ExifGPSLatitude", [](const IOParams& p) { return ExifNumbers(p.ExifGPSLatitude); }));
  f.push_back(ExifInfo("ExifGPSLongitude", [](const IOParams& p) { return ExifNumbers(p.ExifGPSLongitude); }));
  f.push_back(ExifInfo("ExifGPSTimeStamp", [](const IOParams& p) { return ExifNumbers(p.ExifGPSTimeStamp); }));
  f.push_back(ExifInfo("ExifXPTitle", [](const IOParams& p) { return Utf8(p.ExifXPTitle); }));
  f.push_back(ExifInfo("ExifXPComment", [](const IOParams& p) { return Utf8(p.ExifXPComment); }));
  f.push_back(ExifInfo("ExifXPAuthor", [](const IOParams& p) { return Utf8(p.ExifXPAuthor); }));
  f.push_back(ExifInfo("ExifXPKeywords", [](const IOParams& p) { return Utf8(p.ExifXPKeywords); }));
  f.push_back(ExifInfo("ExifXPSubject", [](const IOParams& p) { return Utf8(p.ExifXPSubject); }));
  f.push_back(ExifInfo("ExifMakerNote", [](const IOParams& p) {
    // The first two bytes are read little-endian as an entry count, e.g. bytes 0x0C, 0x00 give "12
    // entries". Fewer than two bytes shows "none".
    return p.ExifMakerNote.size() < 2 ? std::string("none")
                                      : std::to_string(p.ExifMakerNote[0] | (p.ExifMakerNote[1] << 8)) + " entries";
  }));
}

// A colour field, written and read as "red,green,blue".
ParamField ColorField(std::string_view name, std::string_view group, BgrTriple IOParams::*member) {
  return ParamField{name, group, true,
                    [member = member](const IOParams& p) {
                      const BgrTriple& c = p.*member;
                      return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
                    },
                    [member](IOParams& p, std::string_view t) {
                      long long rgb[3];
                      for (int i = 0; i < 3; ++i) {
                        // The first two parts end at a comma, and the third takes the rest of the
                        // text. So "1,2,3,4" fails because "3,4" is not a number, and a missing
                        // comma fails at npos.
                        const std::size_t comma = i < 2 ? t.find(',') : t.size();
                        if (comma == std::string_view::npos || !ParseInt(t.substr(0, comma), 0, 255, rgb[i]))
                          return false;
                        // The first two parts also drop their comma; the third removes exactly its
                        // own length, leaving t empty.
                        t.remove_prefix(i < 2 ? comma + 1 : comma);
                      }
                      // The triple is filled in reverse of the text order, so "255,128,0" stores
                      // 0, 128, 255 in member order.
                      p.*member = BgrTriple{std::uint8_t(rgb[2]), std::uint8_t(rgb[1]), std::uint8_t(rgb[0])};
                      return true;
                    }};
}

std::vector<ParamField> BuildFields() {
  std::vector<ParamField> f;
  // Common fields. The picture's size is what a reader found; the bits and
  // samples also choose the depth a writer produces.
  f.push_back(ParamField{"FileName", "", false, [](const IOParams& p) { return p.FileName; }, nullptr});
  // Rows with saveField false are shown by listings, but ParseParamAssignment refuses them even
  // though IntField gives them a setter.
  f.push_back(IntField("FileType", "", false, &IOParams::FileType, 0, 1000));
  f.push_back(IntField("BitsPerSample", "", true, &IOParams::BitsPerSample, 1, 32));
  f.push_back(IntField("SamplesPerPixel", "", true, &IOParams::SamplesPerPixel, 1, 8));
  f.push_back(IntField("Width", "", false, &IOParams::Width, 0, 0x7FFFFFFF));
  f.push_back(IntField("Height", "", false, &IOParams::Height, 0, 0x7FFFFFFF));
  f.push_back(IntField("OriginalWidth", "", false, &IOParams::OriginalWidth, 0, 0x7FFFFFFF));
  f.push_back(IntField("OriginalHeight", "", false, &IOParams::OriginalHeight, 0, 0x7FFFFFFF));
  // Resolution goes through SetDpiX rather than a member pointer, so IntField cannot be used. Zero
  // is rejected by the lower bound of 1.
  f.push_back(ParamField{"DpiX", "", true, [](const IOParams& p) { return std::to_string(p.DpiX()); },
                         [](IOParams& p, std::string_view t) {
                           long long v;
                           if (!ParseInt(t, 1, 1000000, v)) return false;
                           p.SetDpiX(int(v));
                           return true;
                         }});
  f.push_back(ParamField{"DpiY", "", true, [](const IOParams& p) { return std::to_string(p.DpiY()); },
                         [](IOParams& p, std::string_view t) {
                           long long v;
                           if (!ParseInt(t, 1, 1000000, v)) return false;
                           p.SetDpiY(int(v));
                           return true;
                         }});
  f.push_back(BoolField("NativePixelFormat", "", false, &IOParams::NativePixelFormat));
  f.push_back(ParamField{"ColorMapCount", "", false, [](const IOParams& p) { return std::to_string(p.ColorMapCount()); },
                         nullptr});
  // The image index is likewise set through a member function; negative values are refused.
  f.push_back(ParamField{"ImageIndex", "", true, [](const IOParams& p) { return std::to_string(p.ImageIndex()); },
                         [](IOParams& p, std::string_view t) {
                           long long v;
                           if (!ParseInt(t, 0, 0x7FFFFFFF, v)) return false;
                           p.SetImageIndex(int(v));
                           return true;
                         }});

  // BMP
  f.push_back(IntField("BmpVersion", "Bmp", true, &IOParams::BmpVersion, 0, 3));
  f.push_back(EnumField("BmpCompression", "Bmp", &IOParams::BmpCompression, 0, 1, kRunLengthNames));
  f.push_back(BoolField("BmpKeepAlpha", "Bmp", true, &IOParams::BmpKeepAlpha));

  // TIFF
  f.push_back(EnumField("TiffCompression", "Tiff", &IOParams::TiffCompression, 0, 11, kTiffCompressionNames));
  f.push_back(EnumField("TiffPhotometric", "Tiff", &IOParams::TiffPhotometric, 0, 7, kTiffPhotometricNames));
  f.push_back(EnumField("TiffFillOrder", "Tiff", &IOParams::TiffFillOrder, 1, 2, kFillOrderNames));
  f.push_back(IntField("TiffJpegQuality", "Tiff", true, &IOParams::TiffJpegQuality, 1, 100));
  f.push_back(EnumField("TiffJpegColorSpace", "Tiff", &IOParams::TiffJpegColorSpace, 0, 4, kJpegColorSpaceNames));
  f.push_back(EnumField("TiffDeflateLevel", "Tiff", &IOParams::TiffDeflateLevel, 0, 2, kDeflateLevelNames));
  f.push_back(IntField("TiffPageNumber", "Tiff", true, &IOParams::TiffPageNumber, -1, 65535));
  f.push_back(IntField("TiffPageCount", "Tiff", true, &IOParams::TiffPageCount, -1, 65535));
  f.push_back(IntField("TiffOrientation", "Tiff", false, &IOParams::TiffOrientation, 1, 8));
  f.push_back(BoolField("TiffAutoOrientation", "Tiff", true, &IOParams::TiffAutoOrientation));
  f.push_back(IntField("TiffSubIndex", "Tiff", true, &IOParams::TiffSubIndex, -1, 0x7FFFFFFF));
  f.push_back(IntField("TiffTileIndex", "Tiff", true, &IOParams::TiffTileIndex, -1, 0x7FFFFFFF));
  // Any text, including an empty one, is stored as is. The comma expression assigns and then
  // returns true.
  f.push_back(ParamField{"TiffDocumentName", "Tiff", true, [](const IOParams& p) { return p.TiffDocumentName; },
                         [](IOParams& p, std::string_view t) { return p.TiffDocumentName = std::string(t), true; }});
  f.push_back(ParamField{"TiffImageDescription", "Tiff", true,
                         [](const IOParams& p) { return p.TiffImageDescription; },
                         [](IOParams& p, std::string_view t) { return p.TiffImageDescription = std::string(t), true; }});
  f.push_back(ParamField{"TiffPageName", "Tiff", true, [](const IOParams& p) { return p.TiffPageName; },
                         [](IOParams& p, std::string_view t) { return p.TiffPageName = std::string(t), true; }});

  // PNG. The background is a platform colour value (0x00BBGGRR).
  f.push_back(BoolField("PngInterlaced", "Png", true, &IOParams::PngInterlaced));
  // The upper bound keeps the top byte zero; for example, 255 (0x0000FF) is pure red in the
  // 0x00BBGGRR layout.
  f.push_back(IntField("PngBackground", "Png", true, &IOParams::PngBackground, 0, 0xFFFFFF));
  f.push_back(IntField("PngFilter", "Png", true, &IOParams::PngFilter, 0, 255));
  f.push_back(IntField("PngCompression", "Png", true, &IOParams::PngCompression, 0, 9));

  // JPEG 2000
  f.push_back(EnumField("J2000ColorSpace", "J2000", &IOParams::J2000ColorSpace, 0, 2, kJ2000ColorSpaceNames));
  // std::to_string prints a double with six decimals, so a rate of 0.5 lists as "0.500000".
  f.push_back(ParamField{"J2000Rate", "J2000", true, [](const IOParams& p) { return std::to_string(p.J2000Rate); },
                         [](IOParams& p, std::string_view t) {
                           double v = 0;
                           const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v);
                           // The whole text must be used, and the rate must be finite and above
                           // zero. Thus "0.5" and "1e-1" pass, while "0", "-2" and "inf" fail;
                           // from_chars parses "inf", and isfinite then rejects it.
                           if (error != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v <= 0)
                             return false;
                           p.J2000Rate = v;
                           return true;
                         }});
  f.push_back(IntField("J2000ProgressionOrder", "J2000", true, &IOParams::J2000ProgressionOrder, 0, 255));

  // WebP
  f.push_back(IntField("WebpQuality", "Webp", true, &IOParams::WebpQuality, 0, 100));
  f.push_back(BoolField("WebpLossless", "Webp", true, &IOParams::WebpLossless));
  f.push_back(IntField("WebpMethod", "Webp", true, &IOParams::WebpMethod, 0, 6));

  // AVIF and HEIC
  f.push_back(IntField("HeifQuality", "Heif", true, &IOParams::HeifQuality, 0, 100));
  f.push_back(IntField("HeifSpeed", "Heif", true, &IOParams::HeifSpeed, 0, 9));
  f.push_back(BoolField("HeifLossless", "Heif", true, &IOParams::HeifLossless));
  f.push_back(ParamField{"HeifBitDepth", "Heif", true, [](const IOParams& p) { return std::to_string(p.HeifBitDepth); },
                         [](IOParams& p, std::string_view t) {
                           long long v = 0;
                           // ParseInt bounds the value to 0..12, and then only 0, 8, 10 and 12
                           // pass; for example, 9 is in range but refused.
                           if (!ParseInt(t, 0, 12, v) || (v != 0 && v != 8 && v != 10 && v != 12)) return false;
                           p.HeifBitDepth = int(v);
                           return true;
                         }});

  // Camera RAW
  f.push_back(BoolField("RawUsePreview", "Raw", true, &IOParams::RawUsePreview));
  f.push_back(BoolField("RawPreviewUsed", "Raw", false, &IOParams::RawPreviewUsed));

  // GIF. Colours are written and read as "red,green,blue".
  {
    f.push_back(ParamField{"GifVersion", "Gif", true, [](const IOParams& p) { return p.GifVersion; },
                           [](IOParams& p, std::string_view t) {
                             // Exactly six characters are required; their content is not checked.
                             if (t.size() != 6) return false;
                             p.GifVersion = std::string(t);
                             return true;
                           }});
    f.push_back(IntField("GifXPos", "Gif", true, &IOParams::GifXPos, 0, 65535));
    f.push_back(IntField("GifYPos", "Gif", true, &IOParams::GifYPos, 0, 65535));
    f.push_back(IntField("GifDelayTime", "Gif", true, &IOParams::GifDelayTime, 0, 65535));
    f.push_back(BoolField("GifHasTransparentColor", "Gif", true, &IOParams::GifHasTransparentColor));
    f.push_back(ColorField("GifTransparentColor", "Gif", &IOParams::GifTransparentColor));
    f.push_back(BoolField("GifInterlaced", "Gif", true, &IOParams::GifInterlaced));
    f.push_back(IntField("GifScreenWidth", "Gif", false, &IOParams::GifScreenWidth, 0, 65535));
    f.push_back(IntField("GifScreenHeight", "Gif", false, &IOParams::GifScreenHeight, 0, 65535));
    f.push_back(ColorField("GifBackground", "Gif", &IOParams::GifBackground));
    f.push_back(IntField("GifAspectRatio", "Gif", false, &IOParams::GifAspectRatio, 0, 255));
    f.push_back(IntField("GifDisposalMethod", "Gif", true, &IOParams::GifDisposalMethod, 0, 7));
    f.push_back(ParamField{"GifComments", "Gif", false,
                           [](const IOParams& p) {
                             std::string all;
                             // Comments are joined with " | " between them, e.g. "a" and "b" give
                             // "a | b". The row has no setter.
                             for (const std::string& c : p.GifComments) all += (all.empty() ? "" : " | ") + c;
                             return all;
                           },
                           nullptr});
  }

  // ICO and CUR. Sizes are written and read as "16x16,32x32", depths as
  // "4,8", colours as "red,green,blue".
  {
    // Items of a comma-separated list, at most `limit` of them.
    const auto splitList = [](std::string_view text, std::size_t limit, std::vector<std::string_view>& items) {
      items.clear();
      // Stops once it holds one more item than `limit`, so an overlong list is detected without
      // splitting all of it.
      while (!text.empty() && items.size() <= limit) {
        const std::size_t comma = text.find(',');
        items.push_back(text.substr(0, comma));
        // A trailing comma ends the loop without adding an empty item, so "16x16," yields one
        // item. By contrast ",," yields two empty items, which the callers' ParseInt rejects.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      }
      // An empty input gives no items and fails.
      return !items.empty() && items.size() <= limit;
    };
    f.push_back(ParamField{"IcoSizes", "Ico", true,
                           [](const IOParams& p) {
                             std::string text;
                             for (const IOParams::IcoSize& s : p.IcoSizes) {
                               // Unused slots hold 0x0 and are left out of the text.
                               if (s.width == 0 && s.height == 0) continue;
                               if (!text.empty()) text += ',';
                               text += std::to_string(s.width) + "x" + std::to_string(s.height);
                             }
                             return text;
                           },
                           [splitList](IOParams& p, std::string_view t) {
                             std::vector<std::string_view> items;
                             if (!splitList(t, IOParams::kIcoMaxSizes, items)) return false;
                             // Value-initialised, so slots past the parsed items stay 0x0 and the
                             // getter skips them. For example, "16x16,32x32" fills slots 0 and 1
                             // only.
                             decltype(p.IcoSizes) sizes{};
                             for (std::size_t i = 0; i < items.size(); ++i) {
                               const std::size_t x = items[i].find('x');
                               long long w, h;
                               // Each side must be 1..65535, so "0x16" and "16" (which has no 'x')
                               // both fail.
                               if (x == std::string_view::npos || !ParseInt(items[i].substr(0, x), 1, 65535, w) ||
                                   !ParseInt(items[i].substr(x + 1), 1, 65535, h))
                                 return false;
                               sizes[i] = {int(w), int(h)};
                             }
                             // Assigned only after every item has parsed, so a bad item leaves the
                             // previous sizes in place.
                             p.IcoSizes = sizes;
                             return true;
                           }});
    f.push_back(ParamField{"IcoBitCounts", "Ico", true,
                           [](const IOParams& p) {
                             std::string text;
                             for (std::size_t i = 0; i < p.IcoBitCounts.size(); ++i) {
                               // Depths are listed only for slots whose size is set, so the
                               // printed depths line up item by item with the printed sizes.
                               if (p.IcoSizes[i].width == 0 && p.IcoSizes[i].height == 0) continue;
                               if (!text.empty()) text += ',';
                               text += std::to_string(p.IcoBitCounts[i]);
                             }
                             return text;
                           },
                           [splitList](IOParams& p, std::string_view t) {
                             std::vector<std::string_view> items;
                             if (!splitList(t, IOParams::kIcoMaxSizes, items)) return false;
                             // Slots past the given depths stay 0. As with the sizes, the array is
                             // assigned only after all items parse.
                             decltype(p.IcoBitCounts) depths{};
                             for (std::size_t i = 0; i < items.size(); ++i) {
                               long long v;
                               if (!ParseInt(items[i], 0, 32, v)) return false;
                               depths[i] = int(v);
                             }
                             p.IcoBitCounts = depths;
                             return true;
                           }});
    f.push_back(ColorField("IcoBackground", "Ico", &IOParams::IcoBackground));
    f.push_back(ColorField("CurBackground", "Cur", &IOParams::CurBackground));
    f.push_back(IntField("CurHotSpotX", "Cur", false, &IOParams::CurHotSpotX, 0, 65535));
    f.push_back(IntField("CurHotSpotY", "Cur", false, &IOParams::CurHotSpotY, 0, 65535));
  }

  // PCX
  f.push_back(IntField("PcxVersion", "Pcx", true, &IOParams::PcxVersion, 0, 255));
  f.push_back(EnumField("PcxCompression", "Pcx", &IOParams::PcxCompression, 0, 1, kRunLengthNames));

  // DICOM: what the last DICOM file said about itself; read only.
  {
    const auto tagField = [](std::string_view name, std::uint16_t group, std::uint16_t element) {
      // Each row reads one element from the stored tags by its DICOM group and element number; all
      // of these rows are display-only.
      return ParamField{name, "Dicom", false,
                        [group, element](const IOParams& p) { return p.DicomTags.Text(group, element); }, nullptr};
    };
    f.push_back(ParamField{"DicomTagCount", "Dicom", false,
                           [](const IOParams& p) { return std::to_string(p.DicomTags.Count()); }, nullptr});
    f.push_back(tagField("DicomTransferSyntax", 0x0002, 0x0010));
    f.push_back(tagField("DicomModality", 0x0008, 0x0060));
    f.push_back(tagField("DicomPhotometricInterpretation", 0x0028, 0x0004));
    f.push_back(tagField("DicomNumberOfFrames", 0x0028, 0x0008));
    f.push_back(tagField("DicomWindowCenter", 0x0028, 0x1050));
    f.push_back(tagField("DicomWindowWidth", 0x0028, 0x1051));
  }

  // JPEG. The colour space is what the reader found and also the writer's
  // target, so it may be set.
  f.push_back(IntField("JpegQuality", "Jpeg", true, &IOParams::JpegQuality, 1, 100));
  f.push_back(EnumField("JpegColorSpace", "Jpeg", &IOParams::JpegColorSpace, 0, 4, kJpegColorSpaceNames));
  f.push_back(EnumField("JpegDCTMethod", "Jpeg", &IOParams::JpegDCTMethod, 0, 2, kJpegDctNames));
  // The upper bound follows kSamplingCodes, so the accepted numbers follow the sampling code count
  // rather than the length of this name table.
  f.push_back(EnumField("JpegChromaSubsampling", "Jpeg", &IOParams::JpegChromaSubsampling, 0, kSamplingCodes - 1, kChromaNames));
  f.push_back(BoolField("JpegOptimalHuffman", "Jpeg", true, &IOParams::JpegOptimalHuffman));
  f.push_back(IntField("JpegSmoothing", "Jpeg", true, &IOParams::JpegSmoothing, 0, 100));
  f.push_back(BoolField("JpegProgressive", "Jpeg", true, &IOParams::JpegProgressive));
  f.push_back(IntField("JpegScale", "Jpeg", true, &IOParams::JpegScale, 0, 4));
  f.push_back(BoolField("JpegAutoOrientation", "Jpeg", true, &IOParams::JpegAutoOrientation));
  // These three rows report results of the last load; saveField false keeps them out of --param.
  f.push_back(IntField("JpegScaleUsed", "Jpeg", false, &IOParams::JpegScaleUsed, 1, 8));
  f.push_back(IntField("JpegWarningTotal", "Jpeg", false, &IOParams::JpegWarningTotal, 0, 0x7FFFFFFF));
  f.push_back(IntField("JpegWarningCode", "Jpeg", false, &IOParams::JpegWarningCode, 0, 0x7FFFFFFF));
  // What the file itself tells of how it was saved; JpegQuality stays the
  // value the next save uses.
  f.push_back(ParamField{"JpegQualityEstimate", "Jpeg", false,
                         [](const IOParams& p) -> std::string {
                           // Zero or below means no estimate. When JpegQualityCustom is set, the
                           // row shows e.g. "custom (nearest 85)"; otherwise it shows just "85".
                           if (p.JpegQualityEstimate <= 0) return "none";
                           const std::string nearest = std::to_string(p.JpegQualityEstimate);
                           return p.JpegQualityCustom ? "custom (nearest " + nearest + ")" : nearest;
                         },
                         [](IOParams&, std::string_view) { return false; }});
  f.push_back(ParamField{"JpegFileSampling", "Jpeg", false,
                         [](const IOParams& p) {
                           // A negative value means no sampling was recorded; any other value is
                           // named by SamplingName.
                           return std::string(p.JpegFileSampling < 0 ? "none" : SamplingName(p.JpegFileSampling));
                         },
                         [](IOParams&, std::string_view) { return false; }});
  f.push_back(ParamField{"JpegLoadExifThumbnail", "Jpeg", true,
                         [](const IOParams& p) { return std::string(p.GetExifThumbnail() ? "true" : "false"); },
                         [](IOParams& p, std::string_view t) {
                           bool v = false;
                           if (!ParseBool(t, v)) return false;
                           p.SetGetExifThumbnail(v);
                           return true;
                         }});
  // The EXIF rows come last, after the JPEG group, in registration order.
  AddExifFields(f);
  return f;
}

}  // namespace

const std::vector<ParamField>& ParamFields() {
  // Built once on first use; a function-local static is initialised thread-safely. Since the
  // vector never changes afterwards, pointers returned by FindParamField stay valid for the rest
  // of the program.
  static const std::vector<ParamField> fields = BuildFields();
  return fields;
}

const ParamField* FindParamField(std::string_view name) {
  // A linear scan with an exact, case-sensitive match; with duplicate names, the first registered
  // row wins.
  for (const ParamField& field : ParamFields())
    if (field.name == name) return &field;
  return nullptr;
}

ParamAssignment ParseParamAssignment(const std::string& text, std::string& error) {
  error.clear();
  // Splits at the first '=', so the value may itself contain '=': "TiffDocumentName=a=b" gives the
  // value "a=b". A leading '=' means an empty name and is refused.
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    error = "--param expects Name=Value, got '" + text + "'";
    return {};
  }
  const std::string name = text.substr(0, equals);
  const ParamField* field = FindParamField(name);
  if (field == nullptr) {
    error = "unknown parameter '" + name + "'";
    return {};
  }
  // Display rows are refused here even when they have a setter, e.g. Width, whose IntField setter
  // exists.
  if (!field->saveField || !field->set) {
    error = "parameter '" + name + "' is not a save setting";
    return {};
  }
  // The value is kept as text for the caller to apply; the test parse below runs on a default
  // IOParams, so no real record is touched.
  ParamAssignment assignment{field, text.substr(equals + 1)};
  IOParams scratch;
  if (!field->set(scratch, assignment.value)) {
    error = "invalid value '" + assignment.value + "' for parameter '" + name + "'";
    // For named fields the message lists every pair, e.g. " (one of none=0 rle=1)" for the
    // run-length fields.
    if (!field->valueNames.empty()) {
      error += " (one of";
      for (const ParamValueName& value : field->valueNames)
        error += " " + std::string(value.name) + "=" + std::to_string(value.code);
      error += ")";
    }
    return {};
  }
  return assignment;
}

// Matches the decimal text exactly, so "7" finds a name but "07" does not. An empty view means no
// name, as for every plain-number field.
std::string_view ValueNameOf(const ParamField& field, std::string_view value) {
  for (const ParamValueName& named : field.valueNames)
    if (std::to_string(named.code) == value) return named.name;
  return {};
}

}  // namespace lumastamp::image

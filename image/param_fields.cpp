// The record's fields by name. Each format group adds its rows here.
#include <charconv>
#include <cmath>
#include <string>

#include "image/io_params.h"

namespace lumastamp::image {

namespace {

bool ParseInt(std::string_view text, long long low, long long high, long long& out) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

bool ParseBool(std::string_view text, bool& out) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return out = true, true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return out = false, true;
  return false;
}

// A field held as an integer member (any integral type) within a range.
template <typename T>
ParamField IntField(std::string_view name, std::string_view group, bool save, T IOParams::*member, long long low,
                    long long high) {
  return ParamField{name, group, save, [member](const IOParams& p) { return std::to_string(+(p.*member)); },
                    [member, low, high](IOParams& p, std::string_view text) {
                      long long v;
                      if (!ParseInt(text, low, high, v)) return false;
                      p.*member = T(v);
                      return true;
                    }};
}

ParamField BoolField(std::string_view name, std::string_view group, bool save, bool IOParams::*member) {
  return ParamField{name, group, save, [member](const IOParams& p) { return std::string(p.*member ? "true" : "false"); },
                    [member](IOParams& p, std::string_view text) { return ParseBool(text, p.*member); }};
}

std::vector<ParamField> BuildFields() {
  std::vector<ParamField> f;
  // Common fields. The picture's size is what a reader found; the bits and
  // samples also choose the depth a writer produces.
  f.push_back(ParamField{"FileName", "", false, [](const IOParams& p) { return p.FileName; }, nullptr});
  f.push_back(IntField("FileType", "", false, &IOParams::FileType, 0, 1000));
  f.push_back(IntField("BitsPerSample", "", true, &IOParams::BitsPerSample, 1, 32));
  f.push_back(IntField("SamplesPerPixel", "", true, &IOParams::SamplesPerPixel, 1, 8));
  f.push_back(IntField("Width", "", false, &IOParams::Width, 0, 0x7FFFFFFF));
  f.push_back(IntField("Height", "", false, &IOParams::Height, 0, 0x7FFFFFFF));
  f.push_back(IntField("OriginalWidth", "", false, &IOParams::OriginalWidth, 0, 0x7FFFFFFF));
  f.push_back(IntField("OriginalHeight", "", false, &IOParams::OriginalHeight, 0, 0x7FFFFFFF));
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
  f.push_back(ParamField{"ImageIndex", "", true, [](const IOParams& p) { return std::to_string(p.ImageIndex()); },
                         [](IOParams& p, std::string_view t) {
                           long long v;
                           if (!ParseInt(t, 0, 0x7FFFFFFF, v)) return false;
                           p.SetImageIndex(int(v));
                           return true;
                         }});

  // BMP
  f.push_back(IntField("BmpVersion", "Bmp", true, &IOParams::BmpVersion, 0, 3));
  f.push_back(IntField("BmpCompression", "Bmp", true, &IOParams::BmpCompression, 0, 1));
  f.push_back(BoolField("BmpKeepAlpha", "Bmp", true, &IOParams::BmpKeepAlpha));
  return f;
}

}  // namespace

const std::vector<ParamField>& ParamFields() {
  static const std::vector<ParamField> fields = BuildFields();
  return fields;
}

const ParamField* FindParamField(std::string_view name) {
  for (const ParamField& field : ParamFields())
    if (field.name == name) return &field;
  return nullptr;
}

}  // namespace lumastamp::image

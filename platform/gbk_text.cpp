#include "platform/gbk_text.h"

#include <iconv.h>

#include <cstdint>

namespace lumastamp::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCopyright = 0xA9;
constexpr unsigned char kLoneCopyrightByte = 0xA9;

class Converter {
 public:
  // iconv_open gives (iconv_t)-1 on failure. A converter in that state turns every non-ASCII
  // character into the replacement or '?'.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (Valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts one whole unit; false when iconv refuses any of it.
  bool Convert(std::string_view in, std::string& out) {
    if (!Valid()) return false;
    // Resets the conversion state so that a unit refused earlier leaves nothing behind.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buffer[16];
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return false;
    out.append(buffer, sizeof buffer - outLeft);
    return true;
  }

 private:
  iconv_t cd_;
};

// A lead byte followed by a byte outside the trail range is treated as a lone byte.
bool IsTrailByte(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE); }
bool IsLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

void AppendUtf8(std::string& out, char32_t c) {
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

// Length of the UTF-8 sequence starting at `lead`, 0 when it cannot start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  Converter converter("UTF-8", "GBK");
  std::string out;
  out.reserve(gbk.size() * 3 / 2);
  std::size_t i = 0;
  while (i < gbk.size()) {
    const auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    if (IsLeadByte(b) && i + 1 < gbk.size() && IsTrailByte(static_cast<unsigned char>(gbk[i + 1])) &&
        converter.Convert(gbk.substr(i, 2), out)) {
      i += 2;
      continue;
    }
    // Reached for a lone lead byte, a lead byte at the end of input, or a pair iconv refuses. Only
    // this byte is consumed, so its would-be partner is read again as the next character.
    AppendUtf8(out, b == kLoneCopyrightByte ? kCopyright : kReplacement);
    ++i;
  }
  return out;
}

std::string Utf8ToGbk(std::string_view utf8) {
  Converter converter("GBK", "UTF-8");
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t length = SequenceLength(static_cast<unsigned char>(utf8[i]));
    if (length == 0 || i + length > utf8.size()) {
      out += '?';
      ++i;
      continue;
    }
    const std::string_view one = utf8.substr(i, length);
    if (length == 1) {
      out += one[0];
    } else if (one == "\xC2\xA9") {
      out += char(kLoneCopyrightByte);
    } else if (!converter.Convert(one, out)) {
      out += '?';
    }
    i += length;
  }
  return out;
}

}  // namespace lumastamp::platform

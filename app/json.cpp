#include "app/json.h"

#include <cstdio>

namespace lumastamp::app {

std::string JsonEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // The loop body advances i, by one byte or by a whole sequence's length.
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      switch (c) {
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        case '\b': escaped += "\\b"; break;
        case '\f': escaped += "\\f"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
          if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            escaped += code;
          } else {
            escaped += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence is copied only when it is well-formed UTF-8
    // (no overlong forms, no surrogates, nothing above U+10FFFF).
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Continuation bytes 0x80–0xBF get length 0. The leads 0xC0 and 0xC1 can only start overlong
    // forms. Leads above 0xF4 would exceed U+10FFFF. A sequence cut off by the end of the text
    // also fails.
    bool valid = length != 0 && c >= 0xC2 && c <= 0xF4 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length == 3) {
      const unsigned char next = bytes[i + 1];
      // After E0, a second byte below A0 is overlong; after ED, A0 or above encodes a surrogate.
      valid = !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0);
    }
    if (valid && length == 4) {
      const unsigned char next = bytes[i + 1];
      // After F0, a second byte below 90 is overlong; after F4, 90 or above lies past U+10FFFF.
      valid = !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90);
    }
    if (valid) {
      escaped.append(text.substr(i, length));
      i += length;
    } else {
      // Only one byte is consumed, so "C0 80" yields two U+FFFD characters.
      escaped += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return escaped;
}

}  // namespace lumastamp::app

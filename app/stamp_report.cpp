#include "app/stamp_report.h"

#include <cstdio>

namespace lumastamp::app {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string OutcomeJson(const FileOutcome& outcome) {
  return "{\"input\":" + JsonString(outcome.input) + ",\"output\":" + JsonString(outcome.output) +
         ",\"status\":" + JsonString(outcome.status) + ",\"error\":" + JsonString(outcome.error) +
         ",\"route\":" + JsonString(outcome.route) + ",\"routeNote\":" + JsonString(outcome.routeNote) + "}";
}

}  // namespace lumastamp::app

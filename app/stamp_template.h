// Notice texts with fields filled per picture: "© {year} {author|Studio X}".
// Parsed once per run so a bad template is a usage error before any file is
// touched; expanded per picture from its metadata and name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumastamp::app {

// What a picture says about itself; an empty value is a missing field.
struct PictureFacts {
  std::string year, date, author, copyright, camera, lens, filename, width, height;
};

class TextTemplate {
 public:
  // "{{" and "}}" stand for literal braces. None (and `error` set) for an
  // unknown field or an unbalanced brace.
  static std::optional<TextTemplate> Parse(const std::string& text, std::string& error);

  bool HasFields() const;
  std::string Expand(const PictureFacts& facts) const;

  static const std::vector<std::string>& FieldNames();

 private:
  struct Piece {
    std::string literal;  // the text, or the default of a field
    int field = -1;       // index into FieldNames(), -1 for literal text
  };
  std::vector<Piece> pieces_;
};

}  // namespace lumastamp::app

/*
 * Turns a notice template into a list of pieces, each either literal text or a field index with an
 * optional default, and fills those pieces in for each picture. Parse makes one pass over the
 * text: plain characters and doubled braces gather into a pending literal, and a {name} or
 * {name|default} span closes that literal and adds a field piece. Expand joins the pieces, using
 * the picture's value for a field, or the piece's default when that value is empty.
 */
#include "app/stamp_template.h"

#include <algorithm>

namespace lumastamp::app {

namespace {

const std::string& FactOf(const PictureFacts& facts, int field) {
  // The order here must match FieldNames(), because a piece's field index from Parse indexes both
  // lists.
  const std::string* values[] = {&facts.year,   &facts.date, &facts.author,   &facts.copyright, &facts.camera,
                                 &facts.lens,   &facts.filename, &facts.width, &facts.height};
  return *values[field];
}

}  // namespace

const std::vector<std::string>& TextTemplate::FieldNames() {
  static const std::vector<std::string> names = {"year",   "date",     "author", "copyright", "camera",
                                                 "lens",   "filename", "width",  "height"};
  return names;
}

std::optional<TextTemplate> TextTemplate::Parse(const std::string& text, std::string& error) {
  TextTemplate parsed;
  std::string literal;
  // Clearing after the move leaves the literal empty, whatever state the move left it in.
  auto flush = [&] {
    if (!literal.empty()) parsed.pieces_.push_back({std::move(literal), -1});
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled braces are checked first, so "}}" becomes a brace and only a lone '}' is an error.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      ++i;
      continue;
    }
    if (c == '}') {
      error = "unbalanced '}' at position " + std::to_string(i + 1) + " of the text template (write '}}' for a brace)";
      return std::nullopt;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    // The next brace of either kind must be a '}': in "{year{" the second '{' comes first, so the
    // span is unbalanced.
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string::npos || text[close] != '}') {
      error = "unbalanced '{' at position " + std::to_string(i + 1) + " of the text template (write '{{' for a brace)";
      return std::nullopt;
    }
    const std::string inside = text.substr(i + 1, close - i - 1);
    // With no bar, substr(0, npos) takes the whole span as the name and the default stays empty;
    // "{author|Studio X}" gives the name "author" and the default "Studio X".
    const std::size_t bar = inside.find('|');
    const std::string name = inside.substr(0, bar);
    const auto& names = FieldNames();
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
      std::string known;
      for (const std::string& n : names) known += (known.empty() ? "{" : ", {") + n + "}";
      error = "unknown field {" + name + "} in the text template; the fields are " + known;
      return std::nullopt;
    }
    flush();
    parsed.pieces_.push_back({bar == std::string::npos ? std::string() : inside.substr(bar + 1),
                              int(found - names.begin())});
    // The loop's increment then steps past the closing brace.
    i = close;
  }
  flush();
  return parsed;
}

bool TextTemplate::HasFields() const {
  return std::any_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.field >= 0; });
}

std::string TextTemplate::Expand(const PictureFacts& facts) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (piece.field < 0) {
      out += piece.literal;
      continue;
    }
    const std::string& value = FactOf(facts, piece.field);
    // A field with no default and no value adds nothing.
    out += value.empty() ? piece.literal : value;
  }
  return out;
}

}  // namespace lumastamp::app

/*
 * Edits and reads XMP packets as plain text, using string searches instead of an XML parser.
 * WithXmpRights replaces an existing dc:rights element or inserts one into the first
 * rdf:Description. It builds a minimal new packet when the input is empty or has no usable
 * Description, and the notice always goes through XmlEscape. When an edit makes the packet longer,
 * TakeFromPadding removes up to that many whitespace bytes before the xpacket end marker, so the
 * size stays the same where the padding suffices. XmpValue finds the first attribute or element
 * form of a property and decodes its entities with XmlUnescape.
 */
#include "formats/metadata/xmp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace lumastamp::formats::metadata {

namespace {

constexpr const char* kDcNamespace = "http://purl.org/dc/elements/1.1/";

// Escapes only the four characters that would break element text or a double-quoted attribute, so
// "A&B" becomes "A&amp;B"; apostrophes stay as they are because every attribute written here uses
// double quotes.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string XmlUnescape(std::string text) {
  // "&amp;" must come last: "&amp;lt;" then decodes to the text "&lt;" and not to "<". Each search
  // resumes one past the one-character replacement, so decoded text is never scanned again for the
  // same entity.
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#xA;", "\n"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities)
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::strlen(entity), plain);
  return text;
}

// With declareNamespace the element carries its own xmlns:dc binding, for insertion into a
// Description that may not declare the dc prefix; the replace path passes false because a
// dc:rights element was already there.
std::string RightsElement(const std::string& text, bool declareNamespace) {
  return std::string("<dc:rights") + (declareNamespace ? std::string(" xmlns:dc=\"") + kDcNamespace + "\"" : "") +
         "><rdf:Alt><rdf:li xml:lang=\"x-default\">" + XmlEscape(text) + "</rdf:li></rdf:Alt></dc:rights>";
}

// Gives back as much of the packet's trailing padding as was added, so an
// edited packet keeps its size where the padding allows.
void TakeFromPadding(std::string& packet, std::size_t added) {
  const std::size_t end = packet.rfind("<?xpacket end");
  if (end == std::string::npos) return;
  std::size_t start = end;
  while (start > 0 && (packet[start - 1] == ' ' || packet[start - 1] == '\n')) --start;
  // One whitespace character is always left before the marker: with 10 blanks and 25 bytes added,
  // spare is 9 and take is 9, so the packet still grows by 16.
  const std::size_t spare = end - start > 1 ? end - start - 1 : 0;
  const std::size_t take = std::min(spare, added);
  packet.erase(end - take, take);
}

}  // namespace

std::string WithXmpRights(const std::string& packet, const std::string& text) {
  // An empty input gets a complete packet whose Description declares the dc namespace itself,
  // ending with a writable xpacket end marker.
  if (packet.empty())
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"" + std::string(kDcNamespace) + "\">" +
           RightsElement(text, false) + "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
  std::string out = packet;
  const std::size_t open = out.find("<dc:rights");
  if (open != std::string::npos) {
    const std::size_t close = out.find("</dc:rights>", open);
    // A closing tag anywhere after the opening tag wins; the first "/>" after the opening tag is
    // used only when no closing tag exists.
    const std::size_t selfClose = out.find("/>", open);
    std::size_t end = std::string::npos;
    if (close != std::string::npos) end = close + std::strlen("</dc:rights>");
    else if (selfClose != std::string::npos) end = selfClose + 2;
    if (end != std::string::npos) {
      const std::string element = RightsElement(text, false);
      const std::size_t removed = end - open;
      out.replace(open, removed, element);
      // Padding is given back only when the new element is longer; a shorter element leaves the
      // packet shorter.
      if (element.size() > removed) TakeFromPadding(out, element.size() - removed);
      return out;
    }
  }
  const std::size_t description = out.find("<rdf:Description");
  const std::size_t tagEnd = description == std::string::npos ? std::string::npos : out.find('>', description);
  // Without a Description tag that ends in '>', the old packet is dropped and a fresh one is
  // built.
  if (tagEnd == std::string::npos) return WithXmpRights(std::string(), text);
  // A self-closing Description has its "/>" replaced by ">", the element and a closing tag, which
  // turns it into an open and close pair.
  const bool selfClosing = out[tagEnd - 1] == '/';
  const std::string element = RightsElement(text, true);
  std::string insert = selfClosing ? ">" + element + "</rdf:Description>" : element;
  if (selfClosing)
    out.replace(tagEnd - 1, 2, insert);
  else
    out.insert(tagEnd + 1, insert);
  TakeFromPadding(out, insert.size());
  return out;
}

std::string XmpValue(const std::string& packet, const std::string& property) {
  // Attribute form: property="value" (or with single quotes).
  const std::string attribute = property + "=";
  for (std::size_t at = packet.find(attribute); at != std::string::npos; at = packet.find(attribute, at + 1)) {
    const std::size_t quoteAt = at + attribute.size();
    // The name must start the packet or follow whitespace, so a longer name that merely ends with
    // the property is skipped.
    if ((at > 0 && !std::isspace(static_cast<unsigned char>(packet[at - 1]))) || quoteAt >= packet.size() ||
        (packet[quoteAt] != '"' && packet[quoteAt] != '\''))
      continue;
    // The value ends at the next quote of the same kind that opened it; without one, the search
    // moves on to later matches.
    const std::size_t end = packet.find(packet[quoteAt], quoteAt + 1);
    if (end != std::string::npos) return XmlUnescape(packet.substr(quoteAt + 1, end - quoteAt - 1));
  }
  const std::size_t open = packet.find("<" + property);
  if (open == std::string::npos) return {};
  const std::size_t close = packet.find("</" + property + ">", open);
  const std::size_t tagEnd = packet.find('>', open);
  if (close == std::string::npos || tagEnd == std::string::npos || tagEnd > close) return {};
  std::string inner = packet.substr(tagEnd + 1, close - tagEnd - 1);
  // Arrays and alternatives: the first item (the default language first in practice).
  if (const std::size_t li = inner.find("<rdf:li"); li != std::string::npos) {
    const std::size_t liEnd = inner.find('>', li), liClose = inner.find("</rdf:li>", li);
    if (liEnd == std::string::npos || liClose == std::string::npos || liEnd > liClose) return {};
    inner = inner.substr(liEnd + 1, liClose - liEnd - 1);
  }
  // Markup that is still left, such as nested elements, gives "" instead of a partial value.
  if (inner.find('<') != std::string::npos) return {};
  return XmlUnescape(inner);
}

}  // namespace lumastamp::formats::metadata

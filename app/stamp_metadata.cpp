#include "app/stamp_metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "formats/exif/exif.h"
#include "formats/jpeg/jpeg.h"
#include "image/image_io.h"

namespace lumastamp::app {

namespace {

constexpr std::uint16_t kCopyrightTag = 0x8298, kExifPointerTag = 0x8769, kAsciiType = 2;
constexpr std::uint8_t kApp1 = 0xE1, kApp13 = 0xED;
constexpr int kJpegType = 3, kTiffType = 1;
constexpr std::size_t kExifHeader = 6;  // "Exif" and two zero bytes
constexpr char kPhotoshop[] = "Photoshop 3.0";  // and its zero byte
constexpr std::uint16_t kIptcResource = 0x0404, kIptcDigestResource = 0x0425;
constexpr std::uint8_t kIptcTag = 0x1C;
constexpr const char* kDcNamespace = "http://purl.org/dc/elements/1.1/";

// Reads and writes the numbers of a TIFF structure in its byte order; every
// access is bounds-checked by the caller through Fits.
struct TiffBytes {
  std::vector<std::uint8_t> bytes;
  bool little = true;

  bool Fits(std::uint64_t offset, std::uint64_t size) const { return offset + size <= bytes.size(); }
  std::uint16_t U16(std::size_t at) const {
    return little ? std::uint16_t(bytes[at] | bytes[at + 1] << 8) : std::uint16_t(bytes[at] << 8 | bytes[at + 1]);
  }
  std::uint32_t U32(std::size_t at) const {
    const std::uint32_t a = U16(at), b = U16(at + 2);
    return little ? (a | b << 16) : (a << 16 | b);
  }
  void Put16(std::size_t at, std::uint16_t v) {
    bytes[at] = std::uint8_t(little ? v : v >> 8);
    bytes[at + 1] = std::uint8_t(little ? v >> 8 : v);
  }
  void Put32(std::size_t at, std::uint32_t v) {
    Put16(at + (little ? 0 : 2), std::uint16_t(v));
    Put16(at + (little ? 2 : 0), std::uint16_t(v >> 16));
  }
};

std::optional<TiffBytes> OpenTiff(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  TiffBytes t{{tiff.begin(), tiff.end()}, tiff[0] == 'I'};
  if (!((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M')) || t.U16(2) != 42)
    return std::nullopt;
  return t;
}

// Offset of a directory's entries and their count, when they lie inside.
std::optional<std::pair<std::size_t, int>> Directory(const TiffBytes& t, std::uint32_t offset) {
  if (!t.Fits(offset, 2)) return std::nullopt;
  const int count = t.U16(offset);
  if (!t.Fits(std::uint64_t(offset) + 2, std::uint64_t(count) * 12 + 4)) return std::nullopt;
  return std::make_pair(std::size_t(offset) + 2, count);
}

std::optional<std::size_t> FindEntry(const TiffBytes& t, std::pair<std::size_t, int> dir, std::uint16_t tag) {
  for (int i = 0; i < dir.second; ++i)
    if (t.U16(dir.first + 12 * std::size_t(i)) == tag) return dir.first + 12 * std::size_t(i);
  return std::nullopt;
}

std::string AsciiValue(const TiffBytes& t, std::size_t entry) {
  if (t.U16(entry + 2) != kAsciiType) return {};
  const std::uint32_t count = t.U32(entry + 4);
  const std::uint64_t at = count <= 4 ? entry + 8 : t.U32(entry + 8);
  if (!t.Fits(at, count)) return {};
  std::string text(t.bytes.begin() + std::ptrdiff_t(at), t.bytes.begin() + std::ptrdiff_t(at + count));
  return text.substr(0, text.find('\0'));
}

// Appends `data` at the next even offset and returns where it went.
std::uint32_t AppendEven(TiffBytes& t, std::span<const std::uint8_t> data) {
  if (t.bytes.size() % 2 != 0) t.bytes.push_back(0);
  const std::uint32_t at = std::uint32_t(t.bytes.size());
  t.bytes.insert(t.bytes.end(), data.begin(), data.end());
  return at;
}

void PutAsciiValue(TiffBytes& t, std::size_t entry, std::span<const std::uint8_t> value) {
  t.Put16(entry + 2, kAsciiType);
  const std::uint32_t oldCount = t.U32(entry + 4), oldAt = t.U32(entry + 8);
  const bool oldOutside = t.U16(entry + 2) == kAsciiType && oldCount > 4 && t.Fits(oldAt, oldCount);
  t.Put32(entry + 4, std::uint32_t(value.size()));
  if (value.size() <= 4) {
    std::fill_n(t.bytes.begin() + std::ptrdiff_t(entry + 8), 4, 0);
    std::copy(value.begin(), value.end(), t.bytes.begin() + std::ptrdiff_t(entry + 8));
  } else if (oldOutside && value.size() <= oldCount) {
    // Fits where the old text was: nothing else moves.
    std::fill_n(t.bytes.begin() + oldAt, oldCount, 0);
    std::copy(value.begin(), value.end(), t.bytes.begin() + oldAt);
  } else {
    const std::uint32_t at = AppendEven(t, value);
    t.Put32(entry + 8, at);
  }
}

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
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#xA;", "\n"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities)
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::strlen(entity), plain);
  return text;
}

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
  const std::size_t spare = end - start > 1 ? end - start - 1 : 0;
  const std::size_t take = std::min(spare, added);
  packet.erase(end - take, take);
}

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
  if (localtime_r(&info.st_mtime, &local) == nullptr) return {};
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string IptcText(const image::IptcInfoList& list, std::uint8_t dataset) {
  for (const auto& item : list.Items())
    if (item.record == 2 && item.dataset == dataset) return std::string(item.data.begin(), item.data.end());
  return {};
}

// MD5 (RFC 1321), for the IPTC digest resource.
std::vector<std::uint8_t> Md5(std::span<const std::uint8_t> data) {
  static constexpr std::uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::uint32_t k[64];
  for (int i = 0; i < 64; ++i) k[i] = std::uint32_t(std::uint64_t(std::abs(std::sin(i + 1.0)) * 4294967296.0));
  std::vector<std::uint8_t> message(data.begin(), data.end());
  const std::uint64_t bits = std::uint64_t(data.size()) * 8;
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 0; i < 8; ++i) message.push_back(std::uint8_t(bits >> (8 * i)));
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (std::size_t chunk = 0; chunk < message.size(); chunk += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i)
      w[i] = std::uint32_t(message[chunk + 4 * i]) | std::uint32_t(message[chunk + 4 * i + 1]) << 8 |
             std::uint32_t(message[chunk + 4 * i + 2]) << 16 | std::uint32_t(message[chunk + 4 * i + 3]) << 24;
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f = 0;
      int g = 0;
      if (i < 16) f = (b & c) | (~b & d), g = i;
      else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
      else f = c ^ (b | ~d), g = (7 * i) % 16;
      const std::uint32_t sum = a + f + k[i] + w[g];
      a = d, d = c, c = b;
      b += (sum << kShift[i]) | (sum >> (32 - kShift[i]));
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  std::vector<std::uint8_t> digest;
  for (const std::uint32_t v : h)
    for (int i = 0; i < 4; ++i) digest.push_back(std::uint8_t(v >> (8 * i)));
  return digest;
}

// One dataset as the file had it: short length below 32 KB, else extended.
void AppendDataset(std::vector<std::uint8_t>& out, const image::IptcInfoList::Item& item) {
  const std::size_t n = item.data.size();
  out.insert(out.end(), {kIptcTag, item.record, item.dataset});
  if (n < 0x8000) {
    out.insert(out.end(), {std::uint8_t(n >> 8), std::uint8_t(n)});
  } else {
    out.insert(out.end(), {0x80, 0x04, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  }
  out.insert(out.end(), item.data.begin(), item.data.end());
}

std::span<const std::uint8_t> ExifTiffOf(const image::IOParams& params) {
  for (const auto& entry : params.JpegMarkers.Entries())
    if (entry.code == kApp1 && formats::jpeg::IsExifPayload(entry.bytes) && entry.bytes.size() > kExifHeader)
      return std::span<const std::uint8_t>(entry.bytes).subspan(kExifHeader);
  return {};
}

std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values)
    if (!v.empty()) return v;
  return {};
}

// A little-endian TIFF structure whose only directory holds Copyright.
std::vector<std::uint8_t> MinimalExif(const std::string& text) {
  TiffBytes t{{'I', 'I', 42, 0, 8, 0, 0, 0}, true};
  t.bytes.resize(8 + 2 + 12 + 4, 0);
  t.Put16(8, 1);
  t.Put16(10, kCopyrightTag);
  std::vector<std::uint8_t> value(text.begin(), text.end());
  value.push_back(0);
  PutAsciiValue(t, 10, value);
  return std::move(t.bytes);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> WithExifCopyright(std::span<const std::uint8_t> tiff, const std::string& text) {
  std::optional<TiffBytes> t = OpenTiff(tiff);
  if (!t) return std::nullopt;
  const std::uint32_t ifd0 = t->U32(4);
  const auto dir = Directory(*t, ifd0);
  if (!dir) return std::nullopt;
  std::vector<std::uint8_t> value(text.begin(), text.end());
  value.push_back(0);
  if (const auto entry = FindEntry(*t, *dir, kCopyrightTag)) {
    PutAsciiValue(*t, *entry, value);
    return std::move(t->bytes);
  }
  // No Copyright entry: IFD0 is copied to the end with the entry added in
  // tag order, and the header points there. Nothing else moves, so every
  // offset in the structure stays right.
  std::vector<std::uint8_t> entries(t->bytes.begin() + std::ptrdiff_t(dir->first),
                                    t->bytes.begin() + std::ptrdiff_t(dir->first + 12 * std::size_t(dir->second)));
  const std::uint32_t next = t->U32(dir->first + 12 * std::size_t(dir->second));
  int insertAt = 0;
  while (insertAt < dir->second && t->U16(dir->first + 12 * std::size_t(insertAt)) < kCopyrightTag) ++insertAt;
  std::vector<std::uint8_t> fresh(12, 0);
  entries.insert(entries.begin() + 12 * insertAt, fresh.begin(), fresh.end());
  std::vector<std::uint8_t> block(2, 0);
  block.insert(block.end(), entries.begin(), entries.end());
  block.resize(block.size() + 4, 0);
  const std::uint32_t at = AppendEven(*t, block);
  t->Put16(at, std::uint16_t(dir->second + 1));
  t->Put32(at + 2 + 12 * std::size_t(dir->second + 1), next);
  const std::size_t entry = at + 2 + 12 * std::size_t(insertAt);
  t->Put16(entry, kCopyrightTag);
  t->Put32(entry + 8, 0);
  PutAsciiValue(*t, entry, value);
  t->Put32(4, at);
  return std::move(t->bytes);
}

std::string ExifSubText(std::span<const std::uint8_t> tiff, std::uint16_t tag) {
  const std::optional<TiffBytes> t = OpenTiff(tiff);
  if (!t) return {};
  const auto ifd0 = Directory(*t, t->U32(4));
  if (!ifd0) return {};
  const auto pointer = FindEntry(*t, *ifd0, kExifPointerTag);
  if (!pointer) return {};
  const auto sub = Directory(*t, t->U32(*pointer + 8));
  if (!sub) return {};
  const auto entry = FindEntry(*t, *sub, tag);
  return entry ? AsciiValue(*t, *entry) : std::string();
}

void SetIptcCopyright(image::IptcInfoList& list, const std::string& text) {
  std::vector<image::IptcInfoList::Item> items = list.Items();
  const std::vector<std::uint8_t> data(text.begin(), text.end());
  auto same = [](const auto& item) { return item.record == 2 && item.dataset == 116; };
  if (auto found = std::find_if(items.begin(), items.end(), same); found != items.end()) {
    found->data = data;
  } else {
    // After the last record-2 item, where readers expect the application record.
    auto last = std::find_if(items.rbegin(), items.rend(), [](const auto& item) { return item.record == 2; });
    items.insert(last.base(), {2, 116, data});
  }
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  const bool declared = std::any_of(items.begin(), items.end(), [](const auto& i) { return i.record == 1 && i.dataset == 90; });
  // Non-ASCII text needs the envelope's UTF-8 declaration (ESC % G).
  if (!ascii && !declared) items.insert(items.begin(), {1, 90, {0x1B, 0x25, 0x47}});
  list.Clear();
  for (const auto& item : items) list.Add(item.record, item.dataset, item.data);
}

std::optional<std::vector<std::uint8_t>> WithApp13Copyright(std::span<const std::uint8_t> payload,
                                                            const std::string& text) {
  const std::size_t start = sizeof kPhotoshop;
  if (payload.size() < start || std::memcmp(payload.data(), kPhotoshop, start) != 0) return std::nullopt;
  // Resources: "8BIM", id, padded Pascal name, size, data padded to even.
  struct Resource {
    std::uint16_t id = 0;
    std::vector<std::uint8_t> head;  // "8BIM", id and name
    std::vector<std::uint8_t> data;
  };
  std::vector<Resource> resources;
  std::size_t pos = start;
  while (pos + 12 <= payload.size() && std::memcmp(payload.data() + pos, "8BIM", 4) == 0) {
    const std::size_t nameLength = payload[pos + 6];
    const std::uint64_t sizeAt = pos + 6 + ((nameLength + 2) & ~std::size_t(1));
    if (sizeAt + 4 > payload.size()) return std::nullopt;
    const std::uint64_t size = std::uint64_t(payload[sizeAt]) << 24 | payload[sizeAt + 1] << 16 |
                               payload[sizeAt + 2] << 8 | payload[sizeAt + 3];
    const std::uint64_t dataAt = sizeAt + 4;
    if (dataAt + size > payload.size()) return std::nullopt;
    resources.push_back({std::uint16_t(payload[pos + 4] << 8 | payload[pos + 5]),
                         {payload.begin() + std::ptrdiff_t(pos), payload.begin() + std::ptrdiff_t(sizeAt)},
                         {payload.begin() + std::ptrdiff_t(dataAt), payload.begin() + std::ptrdiff_t(dataAt + size)}});
    pos = std::size_t(std::min<std::uint64_t>(dataAt + size + (size & 1), payload.size()));
  }
  const auto iptc = std::find_if(resources.begin(), resources.end(), [](const Resource& r) { return r.id == kIptcResource; });
  if (iptc == resources.end()) return std::nullopt;
  image::IptcInfoList list;
  formats::jpeg::ParseIptc(iptc->data, list);
  SetIptcCopyright(list, text);
  iptc->data.clear();
  for (const auto& item : list.Items()) AppendDataset(iptc->data, item);
  // Readers compare the IPTC digest with the data to see whether the
  // datasets were edited without the XMP; ours edits both.
  for (Resource& r : resources)
    if (r.id == kIptcDigestResource && r.data.size() == 16) r.data = Md5(iptc->data);
  std::vector<std::uint8_t> out(payload.begin(), payload.begin() + std::ptrdiff_t(start));
  for (const Resource& r : resources) {
    out.insert(out.end(), r.head.begin(), r.head.end());
    const std::uint32_t n = std::uint32_t(r.data.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), r.data.begin(), r.data.end());
    if (n & 1) out.push_back(0);
  }
  out.insert(out.end(), payload.begin() + std::ptrdiff_t(pos), payload.end());
  return out;
}

std::string WithXmpRights(const std::string& packet, const std::string& text) {
  if (packet.empty())
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"" + std::string(kDcNamespace) + "\">" +
           RightsElement(text, false) + "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
  std::string out = packet;
  const std::size_t open = out.find("<dc:rights");
  if (open != std::string::npos) {
    const std::size_t close = out.find("</dc:rights>", open);
    const std::size_t selfClose = out.find("/>", open);
    std::size_t end = std::string::npos;
    if (close != std::string::npos) end = close + std::strlen("</dc:rights>");
    else if (selfClose != std::string::npos) end = selfClose + 2;
    if (end != std::string::npos) {
      const std::string element = RightsElement(text, false);
      const std::size_t removed = end - open;
      out.replace(open, removed, element);
      if (element.size() > removed) TakeFromPadding(out, element.size() - removed);
      return out;
    }
  }
  const std::size_t description = out.find("<rdf:Description");
  const std::size_t tagEnd = description == std::string::npos ? std::string::npos : out.find('>', description);
  if (tagEnd == std::string::npos) return WithXmpRights(std::string(), text);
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
    if ((at > 0 && !std::isspace(static_cast<unsigned char>(packet[at - 1]))) || quoteAt >= packet.size() ||
        (packet[quoteAt] != '"' && packet[quoteAt] != '\''))
      continue;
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
  if (inner.find('<') != std::string::npos) return {};
  return XmlUnescape(inner);
}

PictureFacts FactsOf(const image::IOParams& params, const std::string& path, int shownWidth, int shownHeight) {
  PictureFacts facts;
  const std::span<const std::uint8_t> exif = ExifTiffOf(params);
  const std::string& xmp = params.XmpPacket;
  facts.date = FirstNonEmpty({DayOf(params.ExifDateTimeOriginal), DayOf(params.ExifDateTime),
                              DayOf(IptcText(params.IptcInfo, 55)), DayOf(XmpValue(xmp, "photoshop:DateCreated")),
                              DayOf(XmpValue(xmp, "exif:DateTimeOriginal")), DayOf(XmpValue(xmp, "xmp:CreateDate")),
                              FileDay(path)});
  facts.year = facts.date.substr(0, 4);
  facts.author = FirstNonEmpty({params.ExifArtist, IptcText(params.IptcInfo, 80), XmpValue(xmp, "dc:creator")});
  facts.copyright =
      FirstNonEmpty({params.ExifCopyright, IptcText(params.IptcInfo, 116), XmpValue(xmp, "dc:rights")});
  std::string model = params.ExifModel;
  const std::string& make = params.ExifMake;
  // Many makers repeat their name in the model.
  if (!make.empty() && model.rfind(make, 0) != 0) model = make + (model.empty() ? "" : " " + model);
  facts.camera = FirstNonEmpty({model, XmpValue(xmp, "tiff:Model")});
  facts.lens = FirstNonEmpty({ExifSubText(exif, 0xA434), XmpValue(xmp, "exifEX:LensModel"), XmpValue(xmp, "aux:Lens")});
  facts.filename = std::filesystem::path(path).filename().string();
  facts.width = std::to_string(shownWidth);
  facts.height = std::to_string(shownHeight);
  for (std::string* text : {&facts.author, &facts.copyright, &facts.camera, &facts.lens})
    while (!text->empty() && (text->back() == ' ' || text->back() == '\0')) text->pop_back();
  return facts;
}

std::vector<std::string> SetCopyrightMetadata(image::IOParams& params, const std::string& text, int saveFormat) {
  if (saveFormat != kJpegType && saveFormat != kTiffType)
    return {"--set-copyright: only JPEG and TIFF files carry the copyright fields; the notice is only stamped"};
  std::vector<std::string> problems;
  image::MarkerList& markers = params.JpegMarkers;
  bool exifDone = false, iptcDone = false;
  if (saveFormat == kJpegType) {
    for (int i = 0; i < markers.Count() && !exifDone; ++i) {
      const auto bytes = markers.Payload(i);
      if (markers.Code(i) != kApp1 || !formats::jpeg::IsExifPayload(bytes) || bytes.size() <= kExifHeader) continue;
      const auto tiff = WithExifCopyright(bytes.subspan(kExifHeader), text);
      if (!tiff) break;
      std::vector<std::uint8_t> payload(bytes.begin(), bytes.begin() + kExifHeader);
      payload.insert(payload.end(), tiff->begin(), tiff->end());
      if (!markers.Replace(i, kApp1, payload)) {
        problems.push_back("--set-copyright: the EXIF block would pass 64 KB; EXIF Copyright left as it was");
        exifDone = true;
        break;
      }
      // The record agrees with the edited segment, so the save keeps the
      // segment with every tag it holds instead of rebuilding it.
      params.ExifCopyright = text;
      params.ExifAsLoaded = formats::exif::BuildExifPayload(params, false);
      exifDone = true;
    }
    for (int i = 0; i < markers.Count() && !iptcDone; ++i) {
      if (markers.Code(i) != kApp13) continue;
      const auto payload = WithApp13Copyright(markers.Payload(i), text);
      if (!payload) continue;
      if (markers.Replace(i, kApp13, *payload)) {
        formats::jpeg::ParseIptc(*payload, params.IptcInfo);  // unchanged mark: the segment is written as edited
        iptcDone = true;
      }
    }
  }
  if (!exifDone && saveFormat == kJpegType && !params.ExifPresent) {
    // A block of its own with just the copyright: the record's full set of
    // EXIF fields would add dozens of empty tags the file never had.
    std::vector<std::uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<std::uint8_t> tiff = MinimalExif(text);
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    exifDone = markers.Append(kApp1, payload);
  }
  // Otherwise the writer builds the EXIF set from the record.
  if (!exifDone) params.ExifCopyright = text;
  if (!iptcDone) SetIptcCopyright(params.IptcInfo, text);
  params.XmpPacket = WithXmpRights(params.XmpPacket, text);
  return problems;
}

}  // namespace lumastamp::app

#include "formats/metadata/copyright.h"

#include <algorithm>
#include <cstring>

#include "formats/metadata/exif.h"
#include "formats/metadata/iptc.h"
#include "formats/metadata/tiff_directory.h"
#include "formats/metadata/xmp.h"
#include "image/size_guard.h"
#include "image/stream.h"

namespace lumastamp::formats::metadata {

namespace {

constexpr std::uint16_t kCopyrightTag = 0x8298, kExifPointerTag = 0x8769;
constexpr std::uint8_t kApp1 = 0xE1, kApp13 = 0xED;
constexpr int kJpegType = 3, kTiffType = 1;
constexpr std::size_t kExifHeaderSize = 6;  // "Exif" and two zero bytes
// Longer texts than this are taken for damage, as the readers take them.
constexpr std::uint64_t kTextLimit = kMaxTextLength;

// The bytes of a TIFF structure being edited, written in its byte order.
// Reading goes through Directory; only the edits are done here, at places
// the directory reader found inside the bytes.
struct TiffBytes {
  std::vector<std::uint8_t> bytes;
  bool little = true;

  std::uint16_t U16(std::size_t at) const {
    return little ? image::GetU16LE(&bytes[at]) : image::GetU16BE(&bytes[at]);
  }
  std::uint32_t U32(std::size_t at) const {
    return little ? image::GetU32LE(&bytes[at]) : image::GetU32BE(&bytes[at]);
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

// A classic TIFF header (version 42), as EXIF blocks have.
std::optional<Header> ClassicHeader(image::Stream& stream) {
  const auto header = ReadHeader(stream, 0);
  if (!header || header->bigTiff || header->firstOffset > 0xFFFFFFFF) return std::nullopt;
  std::uint8_t raw[4];
  if (!stream.Seek(0) || !stream.ReadExact(raw, 4)) return std::nullopt;
  const std::uint16_t version = header->littleEndian ? image::GetU16LE(raw + 2) : image::GetU16BE(raw + 2);
  if (version != kVersion) return std::nullopt;
  return header;
}

// A directory that the edit may rewrite: every entry and the link behind
// them lie inside the bytes.
std::optional<Directory> WholeDirectory(image::Stream& stream, const Header& header, std::uint64_t offset) {
  Directory dir(stream, header.littleEndian, 0);
  if (!dir.Load(offset) || !dir.Complete()) return std::nullopt;
  return dir;
}

std::string AsciiValue(const Directory& dir, const Entry& entry) {
  if (entry.type != kAscii) return {};
  const auto bytes = dir.Value(entry, kTextLimit);
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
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
  const bool wasAscii = t.U16(entry + 2) == kAscii;
  const std::uint32_t oldCount = t.U32(entry + 4), oldAt = t.U32(entry + 8);
  const bool oldOutside = wasAscii && oldCount > 4 && image::FitsWithin(oldAt, oldCount, t.bytes.size());
  t.Put16(entry + 2, kAscii);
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

std::vector<std::uint8_t> AsciiBytes(const std::string& text) {
  std::vector<std::uint8_t> value(text.begin(), text.end());
  value.push_back(0);
  return value;
}

// A little-endian TIFF structure whose only directory holds Copyright.
std::vector<std::uint8_t> MinimalExif(const std::string& text) {
  TiffBytes t{{'I', 'I', 42, 0, 8, 0, 0, 0}, true};
  t.bytes.resize(8 + 2 + 12 + 4, 0);
  t.Put16(8, 1);
  t.Put16(10, kCopyrightTag);
  PutAsciiValue(t, 10, AsciiBytes(text));
  return std::move(t.bytes);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> WithExifCopyright(std::span<const std::uint8_t> tiff, const std::string& text) {
  image::MemoryStream stream(tiff);
  const auto header = ClassicHeader(stream);
  if (!header) return std::nullopt;
  const auto dir = WholeDirectory(stream, *header, header->firstOffset);
  if (!dir) return std::nullopt;
  TiffBytes t{{tiff.begin(), tiff.end()}, header->littleEndian};
  const std::vector<std::uint8_t> value = AsciiBytes(text);
  if (const Entry* entry = dir->Find(kCopyrightTag)) {
    PutAsciiValue(t, std::size_t(entry->position), value);
    return std::move(t.bytes);
  }
  // No Copyright entry: IFD0 is copied to the end with the entry added in
  // tag order, and the header points there. Nothing else moves, so every
  // offset in the structure stays right.
  const std::vector<Entry>& entries = dir->Entries();
  const std::size_t count = entries.size(), first = std::size_t(dir->Position()) + 2;
  std::vector<std::uint8_t> copied(t.bytes.begin() + std::ptrdiff_t(first),
                                   t.bytes.begin() + std::ptrdiff_t(first + kEntrySize * count));
  const std::size_t insertAt = std::size_t(std::count_if(
      entries.begin(), entries.end(), [](const Entry& e) { return e.tag < kCopyrightTag; }));
  copied.insert(copied.begin() + std::ptrdiff_t(kEntrySize * insertAt), kEntrySize, 0);
  std::vector<std::uint8_t> block(2, 0);
  block.insert(block.end(), copied.begin(), copied.end());
  block.resize(block.size() + 4, 0);
  const std::uint32_t at = AppendEven(t, block);
  t.Put16(at, std::uint16_t(count + 1));
  t.Put32(at + 2 + kEntrySize * (count + 1), std::uint32_t(dir->Next()));
  const std::size_t entry = at + 2 + kEntrySize * insertAt;
  t.Put16(entry, kCopyrightTag);
  t.Put32(entry + 8, 0);
  PutAsciiValue(t, entry, value);
  t.Put32(4, at);
  return std::move(t.bytes);
}

std::string ExifSubText(std::span<const std::uint8_t> tiff, std::uint16_t tag) {
  image::MemoryStream stream(tiff);
  const auto header = ClassicHeader(stream);
  if (!header) return {};
  const auto ifd0 = WholeDirectory(stream, *header, header->firstOffset);
  const Entry* pointer = ifd0 ? ifd0->Find(kExifPointerTag) : nullptr;
  const auto offset = pointer ? ifd0->Integer(*pointer) : std::nullopt;
  if (!offset || *offset < 0) return {};
  const auto sub = WholeDirectory(stream, *header, std::uint64_t(*offset));
  const Entry* entry = sub ? sub->Find(tag) : nullptr;
  return entry ? AsciiValue(*sub, *entry) : std::string();
}

std::span<const std::uint8_t> LoadedExifTiff(const image::IOParams& params) {
  for (const auto& entry : params.JpegMarkers.Entries())
    if (entry.code == kApp1 && IsExifPayload(entry.bytes) && entry.bytes.size() > kExifHeaderSize)
      return std::span<const std::uint8_t>(entry.bytes).subspan(kExifHeaderSize);
  return {};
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
  const ResourceWalk walk = WalkPhotoshopResources(payload);
  if (walk.stop == ResourceWalk::Stop::Cut) return std::nullopt;
  const auto iptc = std::find_if(walk.resources.begin(), walk.resources.end(),
                                 [](const PhotoshopResource& r) { return r.id == kIptcResourceId; });
  if (iptc == walk.resources.end()) return std::nullopt;
  image::IptcInfoList list;
  ParseIptc(iptc->data, list);
  SetIptcCopyright(list, text);
  std::vector<std::uint8_t> datasets;
  for (const auto& item : list.Items()) AppendDataset(datasets, item);
  // Readers compare the IPTC digest with the data to see whether the
  // datasets were edited without the XMP; ours edits both.
  const std::vector<std::uint8_t> digest = Md5(datasets);
  std::vector<std::uint8_t> out(payload.begin(), payload.begin() + std::ptrdiff_t(walk.resources.front().start));
  for (const PhotoshopResource& r : walk.resources) {
    std::span<const std::uint8_t> data = r.data;
    if (r.id == kIptcResourceId) data = datasets;
    else if (r.id == kIptcDigestResourceId && r.data.size() == digest.size()) data = digest;
    out.insert(out.end(), payload.begin() + std::ptrdiff_t(r.start), payload.begin() + std::ptrdiff_t(r.sizeAt));
    const std::uint32_t n = std::uint32_t(data.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), data.begin(), data.end());
    if (n & 1) out.push_back(0);
  }
  out.insert(out.end(), payload.begin() + std::ptrdiff_t(walk.end), payload.end());
  return out;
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
      if (markers.Code(i) != kApp1 || !IsExifPayload(bytes) || bytes.size() <= kExifHeaderSize) continue;
      const auto tiff = WithExifCopyright(bytes.subspan(kExifHeaderSize), text);
      if (!tiff) break;
      std::vector<std::uint8_t> payload(bytes.begin(), bytes.begin() + kExifHeaderSize);
      payload.insert(payload.end(), tiff->begin(), tiff->end());
      if (!markers.Replace(i, kApp1, payload)) {
        problems.push_back("--set-copyright: the EXIF block would pass 64 KB; EXIF Copyright left as it was");
        exifDone = true;
        break;
      }
      // The record agrees with the edited segment, so the save keeps the
      // segment with every tag it holds instead of rebuilding it.
      params.ExifCopyright = text;
      params.ExifAsLoaded = BuildPlainExifPayload(params);
      exifDone = true;
    }
    for (int i = 0; i < markers.Count() && !iptcDone; ++i) {
      if (markers.Code(i) != kApp13) continue;
      const auto payload = WithApp13Copyright(markers.Payload(i), text);
      if (!payload) continue;
      if (markers.Replace(i, kApp13, *payload)) {
        ParseIptc(*payload, params.IptcInfo);  // unchanged mark: the segment is written as edited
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

}  // namespace lumastamp::formats::metadata

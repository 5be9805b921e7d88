/*
 * Reads and writes IPTC datasets for JPEG APP13 payloads and TIFF tags, and walks the Photoshop
 * image resources around them. ParseIptc gets its dataset block from IptcBlock, which takes the
 * 0x0404 resource found by WalkPhotoshopResources and falls back to a byte search when the
 * resources do not walk. It then decodes datasets until one does not fit. BuildIptc and
 * BuildTiffIptc both encode items through AppendDataset and differ only in the framing and padding
 * around them.
 */
#include "formats/metadata/iptc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/size_guard.h"
#include "image/stream.h"

namespace lumastamp::formats::metadata {

namespace {

using image::GetU16BE;
using image::GetU32BE;

// "Photoshop 3.0" and a zero byte; the zero is not required of a payload.
constexpr char kPhotoshopSignature[] = "Photoshop 3.0";
// This counts the terminating zero, so it is 14, and resources start at that offset;
// IsPhotoshopPayload compares one byte fewer.
constexpr std::size_t kPhotoshopSignatureSize = sizeof kPhotoshopSignature;
constexpr char kResourceSignature[] = "8BIM";
constexpr std::size_t kResourceHeader = 12;  // signature, id, empty name, size
constexpr std::uint8_t kIptcTag = 0x1C;
constexpr std::size_t kIptcShortHeader = 5;
constexpr std::size_t kIptcLongHeader = 9;
// Data of 32768 bytes or more takes the extended length form, and BuildTiffIptc drops such items.
constexpr std::size_t kIptcShortLimit = 0x8000;

// Writes the low 16 bits of v, high byte first; any higher bits are dropped.
void PutU16BE(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

void PutU32BE(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16BE(out, v >> 16);
  PutU16BE(out, v & 0xFFFF);
}

// The IPTC datasets inside an APP13 payload: the 0x0404 resource of a
// Photoshop block, or the whole payload when it is bare.
std::span<const std::uint8_t> IptcBlock(std::span<const std::uint8_t> payload) {
  // A payload without the signature is treated as bare datasets and used whole.
  if (!IsPhotoshopPayload(payload)) return payload;
  // A well-formed block says exactly where its IPTC data lies, so no byte
  // of a size field can be taken for a dataset.
  const ResourceWalk walk = WalkPhotoshopResources(payload);
  for (const PhotoshopResource& resource : walk.resources)
    if (resource.id == kIptcResourceId) return resource.data;
  // The walk reached the end without meeting a 0x0404 resource, so there is no IPTC data. The
  // search below runs only when the walk stopped on a non-resource or a cut resource.
  if (walk.stop == ResourceWalk::Stop::End) return {};
  // A block that does not walk: look for the resource's signature and id.
  static constexpr std::uint8_t kIptcResource[] = {'8', 'B', 'I', 'M', 0x04, 0x04};
  const auto found = std::search(payload.begin(), payload.end(), std::begin(kIptcResource), std::end(kIptcResource));
  if (found == payload.end()) return {};
  // The span starts right after the id, at the name and size fields; ParseIptc then scans forward
  // to the first tag byte.
  return payload.subspan(std::size_t(found - payload.begin()) + sizeof kIptcResource);
}

}  // namespace

bool IsPhotoshopPayload(std::span<const std::uint8_t> payload) {
  return payload.size() >= kPhotoshopSignatureSize - 1 &&
         std::memcmp(payload.data(), kPhotoshopSignature, kPhotoshopSignatureSize - 1) == 0;
}

ResourceWalk WalkPhotoshopResources(std::span<const std::uint8_t> payload) {
  ResourceWalk walk;
  if (!IsPhotoshopPayload(payload)) return walk;
  const std::uint64_t size = payload.size();
  std::uint64_t pos = kPhotoshopSignatureSize;
  while (image::FitsWithin(pos, kResourceHeader, size)) {
    if (std::memcmp(payload.data() + pos, kResourceSignature, 4) != 0) {
      walk.stop = ResourceWalk::Stop::NotResource;
      break;
    }
    // Byte 6 is the Pascal name length, and the length byte plus the name are padded to even:
    // length 0 takes 2 bytes, 3 takes 4, 4 takes 6.
    const std::uint64_t nameField = (std::uint64_t(payload[std::size_t(pos) + 6]) + 2) & ~std::uint64_t(1);
    const std::uint64_t sizeAt = pos + 6 + nameField;
    if (!image::FitsWithin(sizeAt, 4, size)) {
      walk.stop = ResourceWalk::Stop::Cut;
      break;
    }
    const std::uint64_t dataSize = GetU32BE(payload.data() + sizeAt);
    const std::uint64_t dataAt = sizeAt + 4;
    PhotoshopResource resource;
    resource.id = GetU16BE(payload.data() + pos + 4);
    resource.start = std::size_t(pos);
    resource.sizeAt = std::size_t(sizeAt);
    // The data span is clamped to the bytes left, so a cut resource is still recorded with what is
    // present.
    resource.data = payload.subspan(std::size_t(dataAt), std::size_t(std::min(dataSize, size - dataAt)));
    walk.resources.push_back(resource);
    if (!image::FitsWithin(dataAt, dataSize, size)) {
      walk.stop = ResourceWalk::Stop::Cut;
      pos = size;
      break;
    }
    // A last resource may go without its pad byte.
    pos = dataAt + dataSize + (dataSize & 1);
  }
  // pos can pass the size when a final pad byte is missing, so end is clamped to the payload size.
  walk.end = std::size_t(std::min(pos, size));
  return walk;
}

// For example, 40000 data bytes get the header 1C, record, dataset, 80 04 00 00 9C 40.
void AppendDataset(std::vector<std::uint8_t>& out, const image::IptcInfoList::Item& item) {
  out.push_back(kIptcTag);
  out.push_back(item.record);
  out.push_back(item.dataset);
  if (item.data.size() < kIptcShortLimit) {
    PutU16BE(out, std::uint32_t(item.data.size()));
  } else {
    out.push_back(0x80);
    out.push_back(0x04);
    PutU32BE(out, std::uint32_t(item.data.size()));
  }
  out.insert(out.end(), item.data.begin(), item.data.end());
}

bool ParseIptc(std::span<const std::uint8_t> payload, image::IptcInfoList& list) {
  // The list is reset first, so a payload with no datasets leaves it empty and the call returns
  // false.
  list.Reset();
  const std::span<const std::uint8_t> block = IptcBlock(payload);
  const std::size_t size = block.size();
  std::size_t pos = 0;
  while (pos < size && block[pos] != kIptcTag) ++pos;
  while (pos + 1 < size && block[pos + 1] == kIptcTag) ++pos;
  // Bytes before the first 0x1C are skipped, and in a run of 0x1C bytes only the last one is taken
  // as the tag. Decoding stops at the first byte that is not a tag, or at the first dataset that
  // does not fit; the datasets already read are kept.
  while (image::FitsWithin(pos, kIptcShortHeader, size) && block[pos] == kIptcTag) {
    image::IptcInfoList::Item item;
    item.record = block[pos + 1];
    item.dataset = block[pos + 2];
    std::uint64_t length = 0, dataAt = 0;
    // A set high bit marks the extended form: the length is taken from the four bytes after the
    // two-byte field, and the data starts 9 bytes in.
    if (block[pos + 3] & 0x80) {
      if (!image::FitsWithin(pos, kIptcLongHeader, size)) break;
      length = GetU32BE(block.data() + pos + 5);
      dataAt = pos + kIptcLongHeader;
    } else {
      length = GetU16BE(block.data() + pos + 3);
      dataAt = pos + kIptcShortHeader;
    }
    if (!image::FitsWithin(dataAt, length, size)) break;
    item.data.assign(block.begin() + std::ptrdiff_t(dataAt), block.begin() + std::ptrdiff_t(dataAt + length));
    list.AppendFromFile(std::move(item));
    pos = std::size_t(dataAt + length);
  }
  return !list.Empty();
}

std::optional<std::vector<std::uint8_t>> BuildIptc(const image::IptcInfoList& list, bool withPhotoshopHeader) {
  if (list.Empty()) return std::nullopt;
  std::vector<std::uint8_t> datasets;
  for (const auto& item : list.Items()) {
    // The record version is written by whoever frames the datasets.
    if ((item.record == 2 && item.dataset == 0) || item.data.empty()) continue;
    AppendDataset(datasets, item);
  }
  std::vector<std::uint8_t> out;
  if (withPhotoshopHeader) {
    // The signature is copied with its zero byte, followed by one 0x0404 resource with an empty
    // name whose size is the dataset bytes.
    out.assign(kPhotoshopSignature, kPhotoshopSignature + kPhotoshopSignatureSize);
    out.insert(out.end(), kResourceSignature, kResourceSignature + 4);
    PutU16BE(out, kIptcResourceId);
    PutU16BE(out, 0);  // empty name
    PutU32BE(out, std::uint32_t(datasets.size()));
  } else {
    // Bare datasets open with a two-byte 2:0 dataset, written here because 2:0 items from the list
    // are skipped above.
    out = {kIptcTag, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
  }
  out.insert(out.end(), datasets.begin(), datasets.end());
  // The 26-byte header is even, so an odd number of dataset bytes gets the resource's pad byte.
  // The size field keeps the unpadded length.
  if (withPhotoshopHeader && out.size() % 2 != 0) out.push_back(0);
  return out;
}

// For example, 13 encoded bytes become 16.
std::vector<std::uint8_t> BuildTiffIptc(const image::IptcInfoList& list) {
  std::vector<std::uint8_t> out;
  for (const auto& item : list.Items())
    if (item.data.size() < kIptcShortLimit) AppendDataset(out, item);
  // Stored as LONGs by long custom; the tail is padded with zero bytes.
  out.resize((out.size() + 3) / 4 * 4, 0);
  return out;
}

std::vector<std::uint8_t> Md5(std::span<const std::uint8_t> data) {
  static constexpr std::uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::uint32_t k[64];
  // k[i] is the integer part of |sin(i+1)| times 2^32, computed here rather than stored as a
  // table.
  for (int i = 0; i < 64; ++i) k[i] = std::uint32_t(std::uint64_t(std::abs(std::sin(i + 1.0)) * 4294967296.0));
  std::vector<std::uint8_t> message(data.begin(), data.end());
  const std::uint64_t bits = std::uint64_t(data.size()) * 8;
  // Padding is 0x80, then zeros up to 56 bytes mod 64, then the bit length in 8 little-endian
  // bytes; an empty input gives one 64-byte chunk.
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
      // Each quarter of the 64 steps uses its own mixing function and word order, then rotates
      // left by kShift[i].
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
  // The 16-byte digest is the four state words, each in little-endian order.
  for (const std::uint32_t v : h)
    for (int i = 0; i < 4; ++i) digest.push_back(std::uint8_t(v >> (8 * i)));
  return digest;
}

}  // namespace lumastamp::formats::metadata

// The metadata side of JPEG files: marker walks over the raw stream (ICC
// pre-scan, data length), the IPTC codec, EXIF and XMP recognition, and the
// rebuild of the kept segments before a save.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_layout.h"
#include "formats/metadata/exif.h"
#include "formats/metadata/iptc.h"

namespace lumastamp::formats::jpeg {

namespace {

using image::GetU16BE;
using image::IOParams;
using image::kMaxSegmentPayload;
using image::MarkerList;
using image::Stream;
using namespace detail;

bool StartsWith(std::span<const std::uint8_t> bytes, const void* prefix, std::size_t size) {
  return bytes.size() >= size && std::memcmp(bytes.data(), prefix, size) == 0;
}

// Byte-wise reading from a stream through a small buffer, for the marker
// walks that must not disturb the caller: the position comes back on exit.
class ScanReader {
 public:
  explicit ScanReader(Stream& stream) : stream_(stream), start_(stream.Position()) {}
  ~ScanReader() { stream_.Seek(start_); }
  ScanReader(const ScanReader&) = delete;
  ScanReader& operator=(const ScanReader&) = delete;

  std::optional<std::uint8_t> Next() {
    if (next_ == fill_ && !Refill()) return std::nullopt;
    ++consumed_;
    return buffer_[next_++];
  }

  std::optional<std::uint16_t> NextU16() {
    const auto high = Next();
    const auto low = high ? Next() : std::nullopt;
    if (!low) return std::nullopt;
    return std::uint16_t((*high << 8) | *low);
  }

  bool Read(std::uint8_t* destination, std::size_t n) {
    while (n > 0) {
      if (next_ == fill_ && !Refill()) return false;
      const std::size_t take = std::min(n, fill_ - next_);
      std::memcpy(destination, buffer_ + next_, take);
      next_ += take;
      consumed_ += std::int64_t(take);
      destination += take;
      n -= take;
    }
    return true;
  }

  // False when fewer than n bytes are left.
  bool Skip(std::int64_t n) {
    const std::int64_t inBuffer = std::int64_t(fill_ - next_);
    if (n <= inBuffer) {
      next_ += std::size_t(n);
      consumed_ += n;
      return true;
    }
    const std::int64_t target = readAt_ + (n - inBuffer);
    if (target > stream_.Size()) return false;
    readAt_ = target;
    next_ = fill_ = 0;
    consumed_ += n;
    return true;
  }

  // Bytes consumed since the start.
  std::int64_t Consumed() const { return consumed_; }

 private:
  bool Refill() {
    if (!stream_.Seek(readAt_)) return false;
    fill_ = stream_.Read(buffer_, sizeof buffer_);
    next_ = 0;
    readAt_ += std::int64_t(fill_);
    return fill_ > 0;
  }

  Stream& stream_;
  const std::int64_t start_;
  std::int64_t readAt_ = start_;  // stream offset of the byte after the buffer
  std::int64_t consumed_ = 0;
  std::uint8_t buffer_[kScanBufferSize];
  std::size_t next_ = 0, fill_ = 0;
};

// The marker code after a 0xFF; fill bytes (more 0xFF) are passed over.
std::optional<std::uint8_t> MarkerCode(ScanReader& reader) {
  std::optional<std::uint8_t> code = reader.Next();
  while (code && *code == kMarkerPrefix) code = reader.Next();
  return code;
}

// The payload length of a segment, or none when its length field is below 2:
// such a length cannot move the walk forward and ends it like the end of data.
std::optional<std::int64_t> PayloadLength(ScanReader& reader) {
  const auto length = reader.NextU16();
  if (!length || *length < 2) return std::nullopt;
  return std::int64_t(*length) - 2;
}

bool SkippedBySegmentLengthInScan(std::uint8_t code) {
  return code == 0xC4 || code == 0xC8 || code == 0xCC || (code >= 0xDA && code <= 0xE1) || (code >= 0xE3 && code <= 0xFE);
}

bool PassedOverInScan(std::uint8_t code) { return code <= 0xBF || (code >= 0xD0 && code <= 0xD8); }

// ICC chunks as they arrive: only chunks that agree with the first accepted
// one are taken, each sequence number once.
class IccCollector {
 public:
  void Offer(std::span<const std::uint8_t> payload) {
    if (payload.size() < kIccHeaderSize || !StartsWith(payload, kIccSignature, kIccSignatureSize)) return;
    const int sequence = payload[12], count = payload[13];
    if (count_ == 0) {
      if (count == 0) return;
      count_ = count;
      chunks_.resize(std::size_t(count));
      present_.assign(std::size_t(count), false);
    }
    if (count != count_ || sequence < 1 || sequence > count_ || present_[std::size_t(sequence - 1)]) return;
    chunks_[std::size_t(sequence - 1)].assign(payload.begin() + kIccHeaderSize, payload.end());
    present_[std::size_t(sequence - 1)] = true;
    ++received_;
  }

  bool Complete() const { return count_ > 0 && received_ == count_; }

  std::optional<std::vector<std::uint8_t>> Joined() const {
    if (!Complete()) return std::nullopt;
    std::vector<std::uint8_t> profile;
    for (const auto& chunk : chunks_) profile.insert(profile.end(), chunk.begin(), chunk.end());
    if (profile.empty()) return std::nullopt;
    return profile;
  }

 private:
  int count_ = 0;
  int received_ = 0;
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::vector<bool> present_;
};

bool IsIccChunk(const MarkerList::Entry& entry) {
  return entry.code == kApp2 && StartsWith(entry.bytes, kIccSignature, kIccSignatureSize);
}

bool IsPhotoshopSegment(const MarkerList::Entry& entry) {
  return entry.code == kApp13 && metadata::IsPhotoshopPayload(entry.bytes);
}

template <typename Predicate>
int FindEntry(const MarkerList& markers, Predicate predicate) {
  for (int i = 0; i < markers.Count(); ++i)
    if (predicate(markers.Entries()[std::size_t(i)])) return i;
  return -1;
}

void RebuildIptc(IOParams& params) {
  MarkerList& markers = params.JpegMarkers;
  if (!params.IptcInfo.UserChanged() && !(!params.IptcInfo.Empty() && markers.Empty())) return;
  // Another program's APP13 (not a Photoshop block) is never overwritten.
  const int at = FindEntry(markers, IsPhotoshopSegment);
  const auto payload = metadata::BuildIptc(params.IptcInfo, true);
  if (!payload) {
    if (at >= 0) markers.Delete(at);
  } else if (payload->size() <= kMaxSegmentPayload) {
    if (at >= 0)
      markers.Replace(at, kApp13, *payload);
    else
      markers.Append(kApp13, *payload);
  }
}

void RebuildExif(IOParams& params, const ExifCodec* exif) {
  if (exif == nullptr || exif->build == nullptr) return;
  const ExifCodec& codec = *exif;
  auto payload = codec.build(params, true);
  if (!payload) return;
  // A big thumbnail can push the block past one segment: drop it first; if
  // even that does not fit, the segment that was loaded stays.
  if (payload->size() > kMaxSegmentPayload) payload = codec.build(params, false);
  if (!payload || payload->size() > kMaxSegmentPayload) return;
  MarkerList& markers = params.JpegMarkers;
  const int old = FindEntry(markers, [](const MarkerList::Entry& e) { return e.code == kApp1 && metadata::IsExifPayload(e.bytes); });
  if (old >= 0) markers.Delete(old);
  markers.Append(kApp1, *payload);
}

void RebuildXmp(IOParams& params) {
  if (params.XmpPacket.empty()) return;
  const std::vector<std::uint8_t> payload = BuildXmpPayload(params.XmpPacket);
  if (payload.size() > kMaxSegmentPayload) return;
  MarkerList& markers = params.JpegMarkers;
  const int old =
      FindEntry(markers, [](const MarkerList::Entry& e) { return e.code == kApp1 && XmpPacketStart(e.bytes); });
  if (old >= 0) markers.Delete(old);
  markers.Append(kApp1, payload);
}

// A profile that came from another format (TIFF) has no chunks in the list yet.
void AddIccChunks(IOParams& params) {
  if (params.IccProfile.Empty() || FindEntry(params.JpegMarkers, IsIccChunk) >= 0) return;
  for (const auto& chunk : IccChunks(params.IccProfile.Bytes())) params.JpegMarkers.Append(kApp2, chunk);
}

std::string MarkerName(std::uint8_t code) {
  if (code == kCom) return "COM";
  if (code >= kApp0 && code <= kApp15) return "APP" + std::to_string(code - kApp0);
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

// The zero-terminated identifier at the start of an application segment,
// when it is short printable text.
std::string SegmentIdentifier(std::span<const std::uint8_t> payload) {
  std::string text;
  for (std::uint8_t byte : payload.first(std::min<std::size_t>(payload.size(), 40))) {
    if (byte == 0) return text;
    if (!std::isprint(byte)) return "";
    text.push_back(char(byte));
  }
  return "";
}

}  // namespace

int FindStartOfImage(std::span<const std::uint8_t> head) {
  for (std::size_t i = 0; i < std::size_t(kSoiSearchPositions) && i + 3 <= head.size(); ++i)
    if (head[i] == kMarkerPrefix && head[i + 1] == kSoi && head[i + 2] == kMarkerPrefix) return int(i);
  return -1;
}

std::optional<std::int64_t> JpegLength(Stream& stream) {
  ScanReader reader(stream);
  while (const auto byte = reader.Next()) {
    if (*byte != kMarkerPrefix) continue;
    const auto code = MarkerCode(reader);
    if (!code) return std::nullopt;
    if (*code == kEoi) return reader.Consumed();
    if ((*code >= 0xC0 && *code <= 0xCF) || (*code >= 0xDA && *code <= 0xFE)) {
      const auto length = PayloadLength(reader);
      if (!length || !reader.Skip(*length)) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ScanIccProfile(Stream& stream) {
  ScanReader reader(stream);
  IccCollector collector;
  std::vector<std::uint8_t> payload;
  while (!collector.Complete()) {
    const auto byte = reader.Next();
    if (!byte) break;
    if (*byte != kMarkerPrefix) continue;
    const auto code = MarkerCode(reader);
    if (!code) break;
    if (PassedOverInScan(*code)) continue;
    if (*code != kApp2 && !SkippedBySegmentLengthInScan(*code)) break;  // a frame or EOI: no more APP2 ahead
    const auto length = PayloadLength(reader);
    if (!length) break;
    if (*code != kApp2) {
      if (!reader.Skip(*length)) break;
      continue;
    }
    payload.resize(std::size_t(*length));
    if (!reader.Read(payload.data(), payload.size())) break;
    collector.Offer(payload);
  }
  return collector.Joined();
}

std::vector<std::vector<std::uint8_t>> IccChunks(std::span<const std::uint8_t> profile) {
  const std::size_t count = (profile.size() + kMaxIccChunkData - 1) / kMaxIccChunkData;
  if (count == 0 || count > std::size_t(kMaxIccChunks)) return {};
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> data =
        profile.subspan(i * kMaxIccChunkData, std::min(kMaxIccChunkData, profile.size() - i * kMaxIccChunkData));
    std::vector<std::uint8_t> chunk(kIccSignature, kIccSignature + kIccSignatureSize);
    chunk.push_back(std::uint8_t(i + 1));
    chunk.push_back(std::uint8_t(count));
    chunk.insert(chunk.end(), data.begin(), data.end());
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::optional<std::size_t> XmpPacketStart(std::span<const std::uint8_t> payload) {
  if (payload.size() < kXmpMinPayload || !StartsWith(payload, kXmpSignature, kXmpCompared)) return std::nullopt;
  const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t(0));
  if (zero == payload.end()) return std::nullopt;
  return std::size_t(zero - payload.begin()) + 1;
}

std::vector<std::uint8_t> BuildXmpPayload(std::string_view packet) {
  // Sized once, then filled: no growth of a vector that starts out exactly
  // as long as the signature.
  std::vector<std::uint8_t> payload(kXmpSignatureSize + packet.size());
  const auto packetStart = std::copy_n(kXmpSignature, kXmpSignatureSize, payload.begin());
  std::copy(packet.begin(), packet.end(), packetStart);
  return payload;
}

void RebuildMetadataSegments(IOParams& params, const ExifCodec* exif) {
  RebuildIptc(params);
  RebuildExif(params, exif);
  RebuildXmp(params);
  AddIccChunks(params);
}

std::vector<std::string> DescribeMarkers(const MarkerList& markers) {
  std::vector<std::string> lines;
  for (const MarkerList::Entry& entry : markers.Entries()) {
    std::string line = MarkerName(entry.code);
    if (entry.code != kCom) {
      const std::string id = SegmentIdentifier(entry.bytes);
      if (!id.empty()) line.append(" ").append(id);
      if (IsIccChunk(entry) && entry.bytes.size() >= kIccHeaderSize)
        line.append(" ").append(std::to_string(entry.bytes[12])).append("/").append(std::to_string(entry.bytes[13]));
    }
    line += ", " + std::to_string(entry.bytes.size()) + " bytes";
    lines.push_back(std::move(line));
  }
  return lines;
}

void CmykToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int width) {
  for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const unsigned k = cmyk[3];
    bgr[0] = std::uint8_t(cmyk[2] * k / 255);
    bgr[1] = std::uint8_t(cmyk[1] * k / 255);
    bgr[2] = std::uint8_t(cmyk[0] * k / 255);
  }
}

void BgrToCmyk(const std::uint8_t* bgr, std::uint8_t* cmyk, int width) {
  for (int x = 0; x < width; ++x, bgr += 3, cmyk += 4) {
    const unsigned blue = bgr[0], green = bgr[1], red = bgr[2];
    const unsigned k = std::max({red, green, blue, 1u});
    cmyk[0] = std::uint8_t(red * 255 / k);
    cmyk[1] = std::uint8_t(green * 255 / k);
    cmyk[2] = std::uint8_t(blue * 255 / k);
    cmyk[3] = std::uint8_t(k);
  }
}

}  // namespace lumastamp::formats::jpeg

// Old-style JPEG pages. The interchange stream (usually the start of image,
// the tables and the frame header) is shared by every strip; each strip is
// decoded as that stream, then its own bytes, and lands at its row.
#include "formats/tiff/tiff_old_jpeg.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "formats/jpeg/jpeg.h"

namespace lumastamp::formats::tiff::detail {

namespace {

using image::ErrorKind;
using image::ImageBuffer;
using image::Progress;
using image::Stream;

// Offsets below this point into the 8-byte file header.
constexpr std::int64_t kFileHeaderBytes = 8;

bool ReadAt(Stream& stream, std::int64_t position, std::size_t length, std::vector<std::uint8_t>& out) {
  const std::size_t old = out.size();
  out.resize(old + length);
  return stream.Seek(position) && stream.ReadExact(out.data() + old, length);
}

std::optional<std::vector<std::uint8_t>> ReadInterchange(Stream& stream, const OldJpegPage& page,
                                                         Progress& progress) {
  std::vector<std::uint8_t> bytes;
  if (page.interchange == 0) return bytes;
  const std::string where = std::to_string(page.interchangeLength) + " bytes at offset " +
                            std::to_string(page.interchange);
  if (page.interchange < kFileHeaderBytes) {
    progress.Fail(ErrorKind::Corrupt, "the JPEG interchange format points into the file header");
    return std::nullopt;
  }
  const std::int64_t position = page.base + page.interchange, size = stream.Size();
  if (page.interchangeLength <= 0 || position >= size || page.interchangeLength > size - position) {
    progress.Fail(ErrorKind::Truncated, "the JPEG interchange format (" + where + ") runs past the end of the file");
    return std::nullopt;
  }
  if (!ReadAt(stream, position, std::size_t(page.interchangeLength), bytes)) {
    progress.Fail(ErrorKind::Io, "cannot read the JPEG interchange format");
    return std::nullopt;
  }
  return bytes;
}

// The marker segment at the start of the first strip (behind its start of
// image, when it has one): strips after the first lack it, typically the
// start-of-scan header in front of their entropy-coded data.
std::vector<std::uint8_t> FirstStripSegment(Stream& stream, std::int64_t position) {
  std::vector<std::uint8_t> head;
  if (!ReadAt(stream, position, 6, head)) return {};
  std::size_t at = head[0] == 0xFF && head[1] == 0xD8 ? 2 : 0;
  const std::uint8_t code = head[at + 1];
  const bool standalone = code == 0x01 || (code >= 0xD0 && code <= 0xD9);
  if (head[at] != 0xFF || code == 0 || code == 0xFF || standalone) return {};
  const std::uint16_t length = image::GetU16BE(&head[at + 2]);
  if (length < 2) return {};
  std::vector<std::uint8_t> segment;
  if (!ReadAt(stream, position + std::int64_t(at), std::size_t(length) + 2, segment)) return {};
  return segment;
}

bool StartsWithMarker(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] != 0 && bytes[1] != 0xFF;
}

// Decodes `lines` rows (all when -1) of a JPEG held in memory. A JPEG frame
// much larger than the picture is refused before its buffers are made.
int DecodeJpegBytes(std::span<const std::uint8_t> bytes, int lines, const ImageBuffer& picture, ImageBuffer& out,
                    Progress& inner) {
  image::MemoryStream memory(bytes);
  image::IOParams scratch;
  jpeg::JpegReadOptions options;
  options.parseMetadata = false;
  options.readIcc = false;
  options.headerOnly = true;
  jpeg::ReadJpeg(memory, out, scratch, inner, options);
  if (inner.Aborting()) return 0;
  const std::int64_t limit = 2 * (std::int64_t(picture.Width()) + 16) * (std::int64_t(picture.Height()) + 16);
  if (std::int64_t(scratch.Width) * scratch.Height > limit) {
    inner.Fail(ErrorKind::Corrupt, "its frame of " + std::to_string(scratch.Width) + " x " +
                                       std::to_string(scratch.Height) + " pixels is far larger than the picture");
    return 0;
  }
  memory.Seek(0);
  options.headerOnly = false;
  options.linesToRead = lines;
  const int got = jpeg::ReadJpeg(memory, out, scratch, inner, options);
  if (!out.IsEmpty() && out.PixelFormat() != image::pf24RGB) out.SetPixelFormat(image::pf24RGB);
  return out.IsEmpty() ? 0 : std::min(got, out.Height());
}

// Copies what the block and the picture share, at row `y`, at most `rows`
// rows.
void CopyRows(const ImageBuffer& block, int got, ImageBuffer& picture, std::int64_t y, std::int64_t rows) {
  const std::int64_t h = std::min<std::int64_t>({got, rows, picture.Height() - y});
  const std::size_t bytes = std::size_t(std::min(block.Width(), picture.Width())) * 3;
  std::vector<std::uint8_t> row(bytes);
  for (std::int64_t r = 0; r < h; ++r) {
    // Through a copy: a file-backed picture keeps one row address valid.
    std::memcpy(row.data(), block.Scanline(int(r)), bytes);
    std::memcpy(picture.Scanline(int(y + r)), row.data(), bytes);
  }
}

// No byte counts: one JPEG, measured by its markers.
void DecodeWhole(Stream& stream, const OldJpegPage& page, ImageBuffer& picture, Progress& progress) {
  const std::int64_t start = page.interchange != 0 ? page.interchange
                             : page.offsets.empty() ? 0
                                                    : std::int64_t(std::min<std::uint64_t>(page.offsets[0], INT64_MAX / 2));
  if (start < kFileHeaderBytes) {
    progress.Fail(ErrorKind::Corrupt, "the old-style JPEG data points into the file header");
    return;
  }
  const std::int64_t position = page.base + start;
  std::optional<std::int64_t> length;
  if (position < stream.Size() && stream.Seek(position)) length = jpeg::JpegLength(stream);
  std::vector<std::uint8_t> bytes;
  if (!length || !ReadAt(stream, position, std::size_t(*length), bytes)) {
    progress.Fail(ErrorKind::Truncated, "the old-style JPEG at offset " + std::to_string(start) +
                                            " has no end of image within the file");
    return;
  }
  ImageBuffer block;
  bool failed = false;
  Progress inner(failed);
  const int got = DecodeJpegBytes(bytes, -1, picture, block, inner);
  CopyRows(block, got, picture, 0, picture.Height());
  if (failed) progress.Fail(inner.Error(), "old-style JPEG: " + inner.Message());
}

void DecodeStrips(Stream& stream, const OldJpegPage& page, ImageBuffer& picture, Progress& progress) {
  const auto header = ReadInterchange(stream, page, progress);
  if (!header) return;
  const std::int64_t size = stream.Size(), height = picture.Height(), rps = page.rowsPerStrip;
  const std::uint64_t stripsDown = std::uint64_t((height + rps - 1) / rps);
  const std::uint64_t strips = std::min<std::uint64_t>(page.offsets.size(), stripsDown);
  if (strips == 0) {
    progress.Fail(ErrorKind::Corrupt, "the file has no strip offsets");
    return;
  }
  const auto stripPosition = [&](std::uint64_t s) -> std::optional<std::int64_t> {
    if (page.offsets[s] >= std::uint64_t(size)) return std::nullopt;
    const std::int64_t position = page.base + std::int64_t(page.offsets[s]);
    return position < size ? std::optional(position) : std::nullopt;
  };
  std::vector<std::uint8_t> segment;
  if (const auto first = stripPosition(0); first && strips > 1) segment = FirstStripSegment(stream, *first);
  // Sound files hold disjoint strips; strips that all point at the same
  // bytes would otherwise make the work grow with their count.
  const std::uint64_t budget = 4 * std::uint64_t(size) + (std::uint64_t(1) << 20);
  std::uint64_t used = 0;
  for (std::uint64_t s = 0; s < strips && !progress.Aborting(); ++s) {
    progress.Report(int(s * 100 / strips));
    if (page.offsets[s] < std::uint64_t(kFileHeaderBytes)) {
      progress.Fail(ErrorKind::Corrupt, "strip " + std::to_string(s) + " points into the file header");
      return;
    }
    const auto position = stripPosition(s);
    if (!position) {
      progress.Fail(ErrorKind::Truncated, "strip " + std::to_string(s) + " lies outside the file");
      return;
    }
    std::uint64_t count = s < page.counts.size() ? page.counts[s] : 0;
    if (count == 0 || count > std::uint64_t(size - *position)) count = std::uint64_t(size - *position);
    std::vector<std::uint8_t> bytes = *header;
    const std::size_t stripStart = bytes.size();
    if (!ReadAt(stream, *position, std::size_t(count), bytes)) {
      progress.Fail(ErrorKind::Io, "cannot read strip " + std::to_string(s));
      return;
    }
    if (s > 0 && !segment.empty() && !StartsWithMarker(std::span(bytes).subspan(stripStart)))
      bytes.insert(bytes.begin() + std::ptrdiff_t(stripStart), segment.begin(), segment.end());
    used += bytes.size();
    if (used > budget) {
      progress.Fail(ErrorKind::Corrupt, "the old-style JPEG strips overlap far more than a file can hold");
      return;
    }
    const std::int64_t y = std::int64_t(s) * rps, rows = std::min(rps, height - y);
    ImageBuffer block;
    bool failed = false;
    Progress inner(failed);
    const int got = DecodeJpegBytes(bytes, int(rows), picture, block, inner);
    CopyRows(block, got, picture, y, rows);
    // Strips cut short by the shared frame header's full height are normal;
    // a strip counts as read when most of its rows arrived.
    if (failed && std::int64_t(got) * 2 <= rows)
      progress.Fail(inner.Error(), "old-style JPEG strip " + std::to_string(s) + ": " + inner.Message());
  }
  if (!progress.Aborting() && strips < stripsDown)
    progress.Fail(ErrorKind::Truncated, "the file has strips for only part of the picture");
}

}  // namespace

void DecodeOldJpeg(Stream& stream, const OldJpegPage& page, ImageBuffer& picture, Progress& progress) {
  if (page.counts.empty()) DecodeWhole(stream, page, picture, progress);
  else DecodeStrips(stream, page, picture, progress);
}

}  // namespace lumastamp::formats::tiff::detail

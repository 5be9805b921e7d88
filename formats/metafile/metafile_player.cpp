/*
 * Turns decoded metafile records into drawing calls. PlayerBase keeps the device-context state:
 * pen, brush, font, text settings, clip, current point, a stack of saved states and an open path.
 * It maps logical coordinates to device space through ToDevice and sends the results to a painter.
 * CanvasPainter forwards them to its canvas, while BoundsPainter grows a rectangle around what
 * would be drawn. Embedded bitmaps are decoded by wrapping their header and bits in an in-memory
 * BMP file for the BMP reader, and record strings become UTF-8 from ANSI charsets or UTF-16.
 */
#include "formats/metafile/metafile_player.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "formats/bmp/bmp.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"
#include "platform/fonts.h"

namespace lumastamp::formats::metafile::detail {

namespace {

// Length of the BMP file header that DecodeDib puts in front of a bitmap so the BMP reader can
// take it.
constexpr std::size_t kBmpFileHeader = 14;
// Compression codes of an info-header bitmap: none, 8-bit run length, 4-bit run length and
// bit-field masks.
constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitFields = 3;
// Font charset codes: symbol and Greek get their own byte mappings in AnsiChar, while other bytes
// go through the Windows-1252 step.
constexpr int kSymbolCharset = 2;
constexpr int kGreekCharset = 161;

// Windows-1252 characters 0x80..0x9F (0 where undefined).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E,
    0x0178};

// The symbol font's Latin letters stand for Greek ones.
constexpr char16_t kSymbolUpper[26] = {0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399,
                                       0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F, 0x03A0, 0x0398, 0x03A1,
                                       0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396};
constexpr char16_t kSymbolLower[26] = {0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7, 0x03B9,
                                       0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1,
                                       0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6};

// Encodes one code point as UTF-8 in one to four bytes; U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

char32_t AnsiChar(std::uint8_t byte, int charset) {
  // Under the symbol charset only ASCII letters are remapped, and other bytes keep their own
  // value.
  if (charset == kSymbolCharset) {
    if (byte >= 'A' && byte <= 'Z') return kSymbolUpper[byte - 'A'];
    if (byte >= 'a' && byte <= 'z') return kSymbolLower[byte - 'a'];
    return byte;
  }
  // Greek bytes 0xC1..0xFE except 0xD2 map in order from U+0391, so 0xC2 gives U+0392. Greek bytes
  // outside that range fall through to the steps below.
  if (charset == kGreekCharset && byte >= 0xC1 && byte <= 0xFE && byte != 0xD2) return 0x0391 + (byte - 0xC1);
  // Bytes 0x80..0x9F come from the table, with undefined entries shown as '?'; all other bytes
  // keep their Latin-1 value.
  if (byte >= 0x80 && byte < 0xA0) return kCp1252High[byte - 0x80] ? kCp1252High[byte - 0x80] : U'?';
  return byte;
}

// Where the pixel bits of a packed bitmap start: after the header, the
// bit-field masks of a 40-byte header and the colour table.
std::optional<std::size_t> PackedBitsOffset(std::span<const std::uint8_t> packed) {
  // Returns nullopt when the header size is below 12 or larger than the data, or when the computed
  // offset lies past the end.
  const RecordView view(packed);
  const std::uint32_t headerSize = view.U32(0);
  if (headerSize < 12 || headerSize > packed.size()) return std::nullopt;
  // A 12-byte core header is followed by 3-byte colour triples, so an 8-bit core bitmap starts its
  // bits at 12 + 256 * 3 = 780.
  if (headerSize == 12) {
    const int bits = view.U16(10);
    return headerSize + (bits <= 8 ? (std::size_t(1) << bits) * 3 : 0);
  }
  const int bits = view.U16(14);
  const std::uint32_t compression = view.U32(16);
  const std::uint32_t used = view.U32(32);
  // Info headers use 4-byte entries, counted from colors-used at offset 32, or else 2^bits for up
  // to 8 bits. A 40-byte 8-bit header with colors-used 0 gives 40 + 256 * 4 = 1064. The 64-bit
  // arithmetic keeps a huge colors-used count from wrapping before the size check.
  std::uint64_t colors = used != 0 ? used : (bits <= 8 ? (1u << bits) : 0);
  if (bits > 8 && used == 0) colors = 0;
  // Only a 40-byte header stores its three masks after itself; larger headers carry them inside.
  const std::uint64_t masks = compression == kBiBitFields && headerSize == 40 ? 12 : 0;
  const std::uint64_t offset = headerSize + masks + colors * 4;
  if (offset > packed.size()) return std::nullopt;
  return std::size_t(offset);
}

// A bitmap whose declared size the bits cannot fill is refused before the
// reader allocates for it.
bool PlausibleDib(std::span<const std::uint8_t> header, std::size_t bitsSize) {
  const RecordView view(header);
  // Core headers hold unsigned 16-bit sizes, and info headers hold signed 32-bit ones whose
  // negative height means top-down rows. Header sizes from 13 to 39 are refused.
  const std::uint32_t headerSize = view.U32(0);
  std::int64_t width = 0, height = 0;
  int bits = 0;
  std::uint32_t compression = kBiRgb;
  if (headerSize == 12) {
    width = view.U16(4);
    height = view.U16(6);
    bits = view.U16(10);
  } else if (headerSize >= 40) {
    width = view.I32(4);
    height = std::llabs(std::int64_t(view.I32(8)));
    bits = view.U16(14);
    compression = view.U32(16);
  } else {
    return false;
  }
  if (width <= 0 || height <= 0 || bits <= 0 || bits > 32) return false;
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > kMaxDibPixels) return false;
  // Run-length data is judged at up to 255 pixels per byte, so 100 bytes accept at most 25,755
  // pixels.
  if (compression == kBiRle8 || compression == kBiRle4) return pixels <= std::uint64_t(bitsSize) * 255 + 255;
  // Rows are padded to 4 bytes: width 10 at 24 bits gives 32-byte rows, so height 5 needs 160
  // bytes and is accepted from 128.
  const std::uint64_t rowBytes = (std::uint64_t(width) * std::uint64_t(bits) + 31) / 32 * 4;
  // Files often store one row less padding than they declare; half a row of slack.
  return rowBytes * std::uint64_t(height) <= std::uint64_t(bitsSize) + rowBytes;
}

}  // namespace

bool DecodeDib(std::span<const std::uint8_t> header, std::span<const std::uint8_t> bits, DibPixels& out) {
  // out is cleared first, so every false return leaves it empty.
  out = {};
  if (header.size() < 12 || bits.empty() || !PlausibleDib(header, bits.size())) return false;
  // The file size is written in a 32-bit field, so larger totals are refused.
  const std::uint64_t total = kBmpFileHeader + header.size() + bits.size();
  if (total > 0xFFFFFFFFull) return false;
  std::vector<std::uint8_t> file(std::size_t(total), 0);
  file[0] = 'B';
  file[1] = 'M';
  image::PutU32LE(file.data() + 2, std::uint32_t(total));
  // The bits offset at byte 10 points just past the header, so the header span must already
  // include any masks and colour table.
  image::PutU32LE(file.data() + 10, std::uint32_t(kBmpFileHeader + header.size()));
  std::copy(header.begin(), header.end(), file.begin() + kBmpFileHeader);
  std::copy(bits.begin(), bits.end(), file.begin() + std::ptrdiff_t(kBmpFileHeader + header.size()));

  image::MemoryStream stream(std::move(file));
  image::ImageBuffer picture;
  image::IOParams params;
  bool aborting = false;
  image::Progress progress(aborting);
  // The reader works on a local stream and progress flag; an empty picture afterwards is taken as
  // failure.
  bmp::ReadBmp(stream, picture, params, progress, std::int64_t(total), true, nullptr, false);
  if (picture.IsEmpty()) return false;
  // The format is checked before rows are copied as 3 bytes per pixel.
  picture.SetPixelFormat(image::pf24RGB);
  if (picture.PixelFormat() != image::pf24RGB) return false;
  out.width = picture.Width();
  out.height = picture.Height();
  // out.bgr holds rows tightly packed at width * 3 bytes, with no padding.
  const std::size_t rowBytes = std::size_t(out.width) * 3;
  out.bgr.resize(rowBytes * std::size_t(out.height));
  for (int y = 0; y < out.height; ++y)
    std::copy_n(picture.Scanline(y), rowBytes, out.bgr.begin() + std::ptrdiff_t(rowBytes * std::size_t(y)));
  return true;
}

bool DecodePackedDib(std::span<const std::uint8_t> packed, DibPixels& out) {
  // The header span ends where PackedBitsOffset puts the bits, so it includes the masks and colour
  // table.
  const std::optional<std::size_t> offset = PackedBitsOffset(packed);
  if (!offset) return false;
  return DecodeDib(packed.first(*offset), packed.subspan(*offset), out);
}

// Each byte becomes one code point under the charset; conversion stops at the first zero byte.
std::string AnsiToUtf8(std::span<const std::uint8_t> bytes, int charset) {
  std::string out;
  for (std::uint8_t byte : bytes) {
    if (byte == 0) break;
    AppendUtf8(out, AnsiChar(byte, charset));
  }
  return out;
}

std::string Utf16ToUtf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Reads little-endian 16-bit units; an odd trailing byte is ignored and a zero unit ends the
  // text.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = char32_t(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = char32_t(bytes[i + 2] | (bytes[i + 3] << 8));
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A surrogate left unpaired becomes U+FFFD.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    AppendUtf8(out, c);
  }
  return out;
}

// --- painters

void CanvasPainter::SetBrush(const platform::DrawBrush& brush, std::optional<ColorValue> hatchBackground,
                             const DibPixels* pattern) {
  // A pattern bitmap replaces the brush's style and colour.
  if (pattern != nullptr)
    canvas_.SetPatternBrush(pattern->width, pattern->height, pattern->bgr);
  else
    canvas_.SetBrush(brush, hatchBackground);
}

double CanvasPainter::Text(MetaPoint anchor, const std::string& utf8, const MetaFont& font, ColorValue color,
                           platform::TextAnchorX ax, platform::TextAnchorY ay, std::optional<ColorValue> opaque) {
  // The toolkit's font system is heavy; only metafiles with text start it.
  if (!fontsTried_) {
    fontsTried_ = true;
    platform::StartFontSystem();
  }
  return canvas_.Text(anchor, utf8, font, color, ax, ay, opaque);
}

void CanvasPainter::Image(const MetaRect& destination, const DibPixels& pixels, platform::RasterOp op,
                          ColorValue brush) {
  canvas_.Image(destination, pixels.width, pixels.height, pixels.bgr, op, brush);
}

void BoundsPainter::Add(MetaPoint point) {
  // Non-finite points are skipped so one NaN cannot spread into the bounds; the first finite point
  // seeds them.
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return;
  if (!any_) {
    bounds_ = {point.x, point.y, point.x, point.y};
    any_ = true;
    return;
  }
  bounds_.left = std::min(bounds_.left, point.x);
  bounds_.top = std::min(bounds_.top, point.y);
  bounds_.right = std::max(bounds_.right, point.x);
  bounds_.bottom = std::max(bounds_.bottom, point.y);
}

void BoundsPainter::Polyline(std::span<const MetaPoint> points) {
  for (const MetaPoint& point : points) Add(point);
}

// The fill rule does not change the extent, so it is ignored.
void BoundsPainter::PolyPolygon(const Polygons& polygons, bool) {
  for (const auto& polygon : polygons) Polyline(polygon);
}

double BoundsPainter::Text(MetaPoint anchor, const std::string& utf8, const MetaFont& font, ColorValue,
                           platform::TextAnchorX ax, platform::TextAnchorY ay, std::optional<ColorValue>) {
  // Without measuring: an average glyph is about half an em wide.
  const double em = std::fabs(font.height) > 0 ? std::fabs(font.height) : 12.0;
  std::size_t glyphs = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++glyphs;
  const double width = 0.5 * em * double(glyphs);
  double left = anchor.x;
  if (ax == platform::TextAnchorX::Center) left -= width / 2;
  if (ax == platform::TextAnchorX::Right) left -= width;
  double top = anchor.y;
  if (ay == platform::TextAnchorY::Baseline) top -= 0.8 * em;
  if (ay == platform::TextAnchorY::Bottom) top -= em;
  Add({left, top});
  Add({left + width, top + em});
  return width;
}

// Only the two corners matter; the pixels and the operation do not affect the extent.
void BoundsPainter::Image(const MetaRect& destination, const DibPixels&, platform::RasterOp, ColorValue) {
  Add({destination.left, destination.top});
  Add({destination.right, destination.bottom});
}

void BoundsPainter::Fill(const MetaRect& destination, platform::FillOp, ColorValue) {
  Add({destination.left, destination.top});
  Add({destination.right, destination.bottom});
}

// Applies this transform first and then next, with points as row vectors: x' = x*m11 + y*m21 + dx.
Xform Xform::Then(const Xform& next) const {
  Xform r;
  r.m11 = m11 * next.m11 + m12 * next.m21;
  r.m12 = m11 * next.m12 + m12 * next.m22;
  r.m21 = m21 * next.m11 + m22 * next.m21;
  r.m22 = m21 * next.m12 + m22 * next.m22;
  r.dx = dx * next.m11 + dy * next.m21 + next.dx;
  r.dy = dx * next.m12 + dy * next.m22 + next.dy;
  return r;
}

// --- geometry

std::vector<MetaPoint> PlayerBase::Bezier(MetaPoint p0, MetaPoint p1, MetaPoint p2, MetaPoint p3) {
  // Returns the 16 points for t = 1/16 .. 1 without p0, because the caller already stands at the
  // start. The weights are the cubic Bernstein terms.
  constexpr int kSteps = 16;
  std::vector<MetaPoint> points;
  points.reserve(kSteps);
  for (int i = 1; i <= kSteps; ++i) {
    const double t = double(i) / kSteps, u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    points.push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
  }
  return points;
}

// Counter-clockwise (as the picture shows with y down) from the ray through
// `start` to the ray through `end`, on the ellipse inscribed in `box`.
std::vector<MetaPoint> PlayerBase::ArcPoints(const MetaRect& box, MetaPoint start, MetaPoint end) {
  // Angles are taken after scaling by the radii, with y negated so they grow counter-clockwise on
  // screen. Only the directions of start and end matter, not whether they lie on the ellipse.
  constexpr double kTwoPi = 2 * std::numbers::pi;
  constexpr int kFullCircleSteps = 128;
  const double cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  const double rx = std::fabs(box.right - box.left) / 2, ry = std::fabs(box.bottom - box.top) / 2;
  // A box of zero width or height gives no points.
  if (rx <= 0 || ry <= 0) return {};
  const double a0 = std::atan2(-(start.y - cy) / ry, (start.x - cx) / rx);
  double a1 = std::atan2(-(end.y - cy) / ry, (end.x - cx) / rx);
  while (a1 <= a0) a1 += kTwoPi;
  // a1 is pushed above a0, so equal start and end make a full turn. Steps scale at 128 per turn
  // with at least 2, so a quarter turn gives about 32 steps.
  const int steps = std::max(2, int(std::ceil((a1 - a0) / kTwoPi * kFullCircleSteps)));
  std::vector<MetaPoint> points;
  points.reserve(std::size_t(steps) + 1);
  for (int i = 0; i <= steps; ++i) {
    const double a = a0 + (a1 - a0) * i / steps;
    points.push_back({cx + rx * std::cos(a), cy - ry * std::sin(a)});
  }
  return points;
}

double PlayerBase::DeviceLength(double logical, bool vertical) const {
  // Maps a vector from the origin, so the translation cancels and only scale and rotation count.
  // If ToDevice scales x by 2, a length of 3 becomes 6. A non-finite result gives 0.
  const MetaPoint origin = ToDevice({0, 0});
  const MetaPoint moved = ToDevice(vertical ? MetaPoint{0, logical} : MetaPoint{logical, 0});
  const double length = std::hypot(moved.x - origin.x, moved.y - origin.y);
  return std::isfinite(length) ? length : 0.0;
}

std::vector<MetaPoint> PlayerBase::Map(std::span<const MetaPoint> logical) const {
  std::vector<MetaPoint> device;
  device.reserve(logical.size());
  for (const MetaPoint& point : logical) device.push_back(ToDevice(point));
  return device;
}

void PlayerBase::ApplyPen(bool allowed) {
  platform::DrawPen pen;
  pen.color = dc_.pen.color;
  // With allowed false the pen is clear, for fills that must not be outlined. A width of zero or
  // less draws one device pixel wide.
  pen.style = allowed ? dc_.pen.style : platform::PenStyle::Clear;
  pen.width = dc_.pen.width > 0 ? DeviceLength(dc_.pen.width, false) : 1.0;
  painter_.SetPen(pen);
}

void PlayerBase::ApplyBrush(bool allowed) {
  platform::DrawBrush brush;
  brush.color = dc_.brush.color;
  brush.style = allowed ? dc_.brush.style : platform::BrushStyle::Clear;
  // The hatch background is set only in opaque background mode. A pattern bitmap is used only when
  // the brush is allowed and one is selected.
  const std::optional<ColorValue> hatchBack =
      dc_.opaqueBackground ? std::optional<ColorValue>(dc_.bkColor) : std::nullopt;
  painter_.SetBrush(brush, hatchBack, allowed && dc_.brush.pattern ? dc_.brush.pattern.get() : nullptr);
}

void PlayerBase::AddToPath(const std::vector<MetaPoint>& device, bool closed) {
  // A figure that would push the total past kMaxPathPoints is dropped whole.
  if (device.empty() || pathPoints_ + device.size() > kMaxPathPoints) return;
  pathPoints_ += device.size();
  path_.push_back(device);
  pathClosed_.push_back(closed);
}

void PlayerBase::Polyline(std::vector<MetaPoint> logical) {
  // Fewer than two points draw nothing; inside a path the line becomes an open figure.
  if (logical.size() < 2) return;
  if (inPath_) {
    AddToPath(Map(logical), false);
    return;
  }
  ApplyPen();
  painter_.Polyline(Map(logical));
}

void PlayerBase::PolyPolygon(const Polygons& logical) {
  Polygons device;
  device.reserve(logical.size());
  for (const auto& polygon : logical)
    if (polygon.size() >= 2) device.push_back(Map(polygon));
  if (device.empty()) return;
  if (inPath_) {
    for (const auto& figure : device) AddToPath(figure, true);
    return;
  }
  ApplyPen();
  ApplyBrush();
  painter_.PolyPolygon(device, dc_.winding);
}

void PlayerBase::Rectangle(const MetaRect& box) {
  PolyPolygon({{{box.left, box.top}, {box.right, box.top}, {box.right, box.bottom}, {box.left, box.bottom}}});
}

void PlayerBase::RoundRect(const MetaRect& box, double cornerWidth, double cornerHeight) {
  const double l = std::min(box.left, box.right), r = std::max(box.left, box.right);
  const double t = std::min(box.top, box.bottom), b = std::max(box.top, box.bottom);
  // Corner sizes are clamped to the box, and a zero corner gives a plain rectangle.
  const double cw = std::min(std::fabs(cornerWidth), r - l), ch = std::min(std::fabs(cornerHeight), b - t);
  if (cw <= 0 || ch <= 0) {
    Rectangle(box);
    return;
  }
  // Quarter ellipses, counter-clockwise from the top-right corner.
  std::vector<MetaPoint> points;
  auto quarter = [&](double cx, double cy, double fromDegrees) {
    constexpr int kSteps = 16;
    for (int i = 0; i <= kSteps; ++i) {
      const double a = (fromDegrees + 90.0 * i / kSteps) * std::numbers::pi / 180.0;
      points.push_back({cx + cw / 2 * std::cos(a), cy - ch / 2 * std::sin(a)});
    }
  };
  // Each quarter adds 17 points, 68 in all, going top-right, top-left, bottom-left, then
  // bottom-right.
  quarter(r - cw / 2, t + ch / 2, 0);
  quarter(l + cw / 2, t + ch / 2, 90);
  quarter(l + cw / 2, b - ch / 2, 180);
  quarter(r - cw / 2, b - ch / 2, 270);
  PolyPolygon({points});
}

void PlayerBase::Ellipse(const MetaRect& box) {
  // Starting and ending at the middle of the right side makes ArcPoints return a full turn.
  const MetaPoint start{box.right, (box.top + box.bottom) / 2};
  std::vector<MetaPoint> points = ArcPoints(box, start, start);
  if (points.size() >= 3) PolyPolygon({points});
}

void PlayerBase::Arc(const MetaRect& box, MetaPoint start, MetaPoint end, ArcKind kind) {
  std::vector<MetaPoint> points = ArcPoints(box, start, end);
  if (points.size() < 2) return;
  if (kind == ArcKind::Arc) {
    Polyline(std::move(points));
    return;
  }
  // A chord closes straight between the arc's ends; a pie adds the centre so the closing edges run
  // through it.
  if (kind == ArcKind::Pie) points.push_back({(box.left + box.right) / 2, (box.top + box.bottom) / 2});
  PolyPolygon({points});
}

void PlayerBase::LineTo(MetaPoint to) {
  const MetaPoint from = dc_.current;
  // The current position moves even inside a path.
  dc_.current = to;
  if (inPath_) {
    const MetaPoint deviceFrom = ToDevice(from);
    // Extends the last open figure when it ends exactly at the mapped start. When the previous
    // LineTo ended here, both values come from ToDevice of the same point, so the exact comparison
    // holds. Otherwise a new two-point figure begins.
    const bool continues = !path_.empty() && !pathClosed_.back() && path_.back().back().x == deviceFrom.x &&
                           path_.back().back().y == deviceFrom.y;
    if (continues && pathPoints_ < kMaxPathPoints) {
      path_.back().push_back(ToDevice(to));
      ++pathPoints_;
    } else {
      AddToPath({deviceFrom, ToDevice(to)}, false);
    }
    return;
  }
  ApplyPen();
  const std::vector<MetaPoint> line = {ToDevice(from), ToDevice(to)};
  painter_.Polyline(line);
}

void PlayerBase::PathBezierTo(std::span<const MetaPoint> logical) {
  // Takes points in threes and ignores one or two left over. LineTo moves the current position, so
  // each curve starts where the last one ended.
  for (std::size_t i = 0; i + 2 < logical.size(); i += 3) {
    for (const MetaPoint& point : Bezier(dc_.current, logical[i], logical[i + 1], logical[i + 2])) LineTo(point);
  }
}

void PlayerBase::BeginPath() {
  inPath_ = true;
  // Any earlier unfinished path is discarded.
  path_.clear();
  pathClosed_.clear();
  pathPoints_ = 0;
}

void PlayerBase::CloseFigure() {
  // Marks the last figure closed so DrawPath's stroke joins its ends; with no figure it does
  // nothing.
  if (!pathClosed_.empty()) pathClosed_.back() = true;
}

void PlayerBase::DrawPath(bool fill, bool stroke) {
  // The fill draws without an outline, and the stroke pass draws each figure separately; the path
  // is emptied afterward either way.
  inPath_ = false;
  if (fill) {
    ApplyPen(false);
    ApplyBrush();
    painter_.PolyPolygon(path_, dc_.winding);
  }
  if (stroke) {
    ApplyPen();
    for (std::size_t i = 0; i < path_.size(); ++i) {
      std::vector<MetaPoint> figure = path_[i];
      if (pathClosed_[i] && !figure.empty()) figure.push_back(figure.front());
      painter_.Polyline(figure);
    }
  }
  path_.clear();
  pathClosed_.clear();
  pathPoints_ = 0;
}

void PlayerBase::Text(MetaPoint logical, const std::string& utf8, std::optional<MetaRect> opaqueBox) {
  if (opaqueBox) {
    const MetaRect& b = *opaqueBox;
    ApplyPen(false);
    // The opaque box is filled with the background colour, with no outline, before the text.
    painter_.SetBrush({dc_.bkColor, 255, platform::BrushStyle::Solid}, std::nullopt, nullptr);
    painter_.PolyPolygon({Map(std::vector<MetaPoint>{{b.left, b.top}, {b.right, b.top}, {b.right, b.bottom},
                                                     {b.left, b.bottom}})},
                         false);
  }
  if (utf8.empty()) return;
  MetaFont font;
  font.family = dc_.font.family;
  const double height = DeviceLength(dc_.font.height, true);
  // The font height is mapped as a vertical logical length and keeps its sign. Escapement in
  // tenths of a degree becomes degrees, so 900 gives 90.
  font.height = dc_.font.height < 0 ? -height : height;
  font.weight = dc_.font.weight;
  font.italic = dc_.font.italic;
  font.underline = dc_.font.underline;
  font.strikeOut = dc_.font.strikeOut;
  font.angleDegrees = dc_.font.escapement / 10.0;
  const int horizontal = dc_.textAlign & kTaCenter;
  const auto ax = horizontal == kTaCenter ? platform::TextAnchorX::Center
                  : horizontal == kTaRight ? platform::TextAnchorX::Right
                                           : platform::TextAnchorX::Left;
  const int vertical = dc_.textAlign & kTaBaseline;
  const auto ay = vertical == kTaBaseline ? platform::TextAnchorY::Baseline
                  : vertical == kTaBottom ? platform::TextAnchorY::Bottom
                                          : platform::TextAnchorY::Top;
  // With the update-current-position bit set, text starts at the current position instead of the
  // record's point.
  const MetaPoint at = (dc_.textAlign & kTaUpdateCp) ? dc_.current : logical;
  // Character cells get the background colour only in opaque mode, and only when no opaque box was
  // already filled.
  const std::optional<ColorValue> cell =
      dc_.opaqueBackground && !opaqueBox ? std::optional<ColorValue>(dc_.bkColor) : std::nullopt;
  painter_.Text(ToDevice(at), utf8, font, dc_.textColor, ax, ay, cell);
}

namespace {

// The operations with a source that drawings use; others draw the block
// as it is.
platform::RasterOp SourceOp(std::uint32_t rop) {
  // Other codes, source copy among them, draw the block unchanged.
  switch (rop) {
    case kRopSourceAnd: return platform::RasterOp::And;
    case kRopSourcePaint: return platform::RasterOp::Or;
    case kRopSourceInvert: return platform::RasterOp::Xor;
    case kRopNotSourceCopy: return platform::RasterOp::NotCopy;
    case kRopNotSourceErase: return platform::RasterOp::NotOr;
    case kRopMergePaint: return platform::RasterOp::NotSourceOr;
    case kRopBrushWhereWhite: return platform::RasterOp::BrushWhereWhite;
    case kRopBrushWhereBlack: return platform::RasterOp::BrushWhereBlack;
    default: return platform::RasterOp::Copy;
  }
}

}  // namespace

void PlayerBase::Image(const MetaRect& logicalDestination, const DibPixels& pixels, std::uint32_t rop) {
  // A destination-only operation changes nothing and is skipped. The corners are mapped but not
  // reordered, and the brush colour serves the brush-based operations.
  if (rop == kRopDestination) return;
  const MetaPoint a = ToDevice({logicalDestination.left, logicalDestination.top});
  const MetaPoint b = ToDevice({logicalDestination.right, logicalDestination.bottom});
  painter_.Image({a.x, a.y, b.x, b.y}, pixels, SourceOp(rop), dc_.brush.color);
}

void PlayerBase::PatternBlt(const MetaRect& logicalDestination, std::uint32_t rop) {
  const MetaPoint a = ToDevice({logicalDestination.left, logicalDestination.top});
  const MetaPoint b = ToDevice({logicalDestination.right, logicalDestination.bottom});
  // The device rectangle is normalised so mirrored mappings still give left <= right for the
  // fills.
  const MetaRect device{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  switch (rop) {
    // Paints the brush over the rectangle with the pen cleared for the call, then restores the
    // pen.
    case kRopPatternCopy: {
      const PenSpec pen = dc_.pen;
      dc_.pen.style = platform::PenStyle::Clear;
      Rectangle(logicalDestination);
      dc_.pen = pen;
      break;
    }
    case kRopBlackness: painter_.Fill(device, platform::FillOp::Copy, 0x000000); break;
    case kRopWhiteness: painter_.Fill(device, platform::FillOp::Copy, 0xFFFFFF); break;
    case kRopDestinationInvert: painter_.Fill(device, platform::FillOp::Invert, 0); break;
    case kRopPatternInvert: painter_.Fill(device, platform::FillOp::Xor, dc_.brush.color); break;
    default: break;  // leaves the destination as it is, like the no-op code files end with
  }
}

void PlayerBase::IntersectClip(const MetaRect& logical) {
  const MetaPoint a = ToDevice({logical.left, logical.top});
  const MetaPoint b = ToDevice({logical.right, logical.bottom});
  MetaRect rect{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  if (dc_.clip) {
    rect.left = std::max(rect.left, dc_.clip->left);
    rect.top = std::max(rect.top, dc_.clip->top);
    // Right and bottom never drop below left and top. A clip of 0..10 meeting 20..30 gives left 20
    // and right max(20, min(30, 10)) = 20, an empty clip.
    rect.right = std::max(rect.left, std::min(rect.right, dc_.clip->right));
    rect.bottom = std::max(rect.top, std::min(rect.bottom, dc_.clip->bottom));
  }
  dc_.clip = rect;
  painter_.SetClip(dc_.clip);
}

void PlayerBase::SaveDc() {
  // Saves past kMaxSavedStates are dropped.
  if (saved_.size() < kMaxSavedStates) saved_.push_back(dc_);
}

void PlayerBase::RestoreDc(int relative) {
  // Negative: that many states back; positive: an absolute level (1 = first save).
  std::size_t keep = saved_.size();
  // With 3 saves, -1 keeps 2 and restores saved_[2], while 1 restores the first save and empties
  // the stack. Zero or out-of-range values change nothing.
  if (relative < 0) {
    const std::size_t back = std::size_t(-std::int64_t(relative));
    if (back > saved_.size()) return;
    keep = saved_.size() - back;
  } else if (relative > 0) {
    if (std::size_t(relative) > saved_.size()) return;
    keep = std::size_t(relative) - 1;
  } else {
    return;
  }
  dc_ = saved_[keep];
  saved_.resize(keep);
  // The restored clip is handed back to the painter.
  painter_.SetClip(dc_.clip);
}

}  // namespace lumastamp::formats::metafile::detail

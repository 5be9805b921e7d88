/*
 * Runs independent decoders and turns both their output and this program's own ImageBuffer into
 * top-down RGBA pictures that can be compared pixel by pixel. The Pillow path writes the embedded
 * Python script to a temporary file once, runs it, then parses its text header and raw frame bytes
 * with LineAt and ReadFrame. The ImageMagick path keeps only the first frame from the shared
 * oracle helper. ComparePictures counts mismatching pixels and describes the first one, and
 * ListFolder supplies sorted file names for corpus-driven tests.
 */
#include "formats/gif/format_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "support/oracle.h"

namespace lumastamp::formats::testing {

namespace {

// Output protocol: any failure while opening or converting prints a single "ERR type: message"
// line and exits 0, so decode errors arrive as text rather than as a status; otherwise the first
// line is "count info", and each frame follows as a "w h" line and then w*h*4 RGBA bytes.
constexpr const char* kPillowScript = R"(
import sys
from PIL import Image, ImageSequence
out = sys.stdout.buffer
try:
    im = Image.open(sys.argv[1])
    frames = []
    for frame in ImageSequence.Iterator(im):
        frames.append(frame.convert('RGBA'))
except Exception as e:
    out.write(b'ERR %s: %s\n' % (type(e).__name__.encode(), str(e).encode()))
    sys.exit(0)
info = ';'.join('%s=%s' % (k, im.info[k]) for k in ('transparency', 'background', 'comment') if k in im.info)
out.write(b'%d %s\n' % (len(frames), info.encode('latin-1', 'replace')))
for f in frames:
    out.write(b'%d %d\n' % f.size)
    out.write(f.tobytes())
)";

// Returns the text from pos up to the next newline and moves pos just past that newline; with no
// newline left, the rest of the output is returned.
std::string LineAt(const std::vector<std::uint8_t>& out, std::size_t& pos) {
  const auto newline = std::find(out.begin() + std::ptrdiff_t(pos), out.end(), '\n');
  std::string line(out.begin() + std::ptrdiff_t(pos), newline);
  pos = std::size_t(newline - out.begin()) + 1;
  return line;
}

// Takes exactly width*height*4 bytes after the size line, e.g. 24 bytes for a 3x2 frame; it
// returns false on exhausted output, a malformed size line or short data.
bool ReadFrame(const std::vector<std::uint8_t>& out, std::size_t& pos, RgbaPicture& frame) {
  if (pos >= out.size()) return false;
  const std::string size = LineAt(out, pos);
  if (std::sscanf(size.c_str(), "%d %d", &frame.width, &frame.height) != 2) return false;
  const std::size_t bytes = std::size_t(frame.width) * std::size_t(frame.height) * 4;
  if (out.size() - pos < bytes) return false;
  frame.rgba.assign(out.begin() + std::ptrdiff_t(pos), out.begin() + std::ptrdiff_t(pos + bytes));
  pos += bytes;
  return true;
}

}  // namespace

Decoded DecodeWithPillow(const std::string& path) {
  // The function-local static writes the script on the first call only, and every later call
  // reuses its path.
  static const std::string script = [] {
    const std::string scriptPath = TempPath("pillow_frames.py");
    WriteFileBytes(scriptPath, std::span(reinterpret_cast<const std::uint8_t*>(kPillowScript),
                                         std::char_traits<char>::length(kPillowScript)));
    return scriptPath;
  }();
  Decoded result;
  int status = 0;
  // The script and image paths are wrapped in single quotes so the shell passes each one as a
  // single argument.
  const std::string text =
      test_support::RunCommand(std::string(LUMASTAMP_PYTHON) + " '" + script + "' '" + path + "'", &status);
  const std::vector<std::uint8_t> out(text.begin(), text.end());
  std::size_t pos = 0;
  const std::string first = LineAt(out, pos);
  if (status != 0 || first.empty()) {
    result.error = "Pillow failed (status " + std::to_string(status) + ")";
  } else if (first.rfind("ERR ", 0) == 0) {
    result.error = first.substr(4);
  } else {
    // atoi reads the leading frame count, and the info text is everything after the first space,
    // which may be empty.
    const int count = std::atoi(first.c_str());
    const std::size_t space = first.find(' ');
    if (space != std::string::npos) result.info = first.substr(space + 1);
    for (int i = 0; i < count; ++i) {
      RgbaPicture frame;
      if (!ReadFrame(out, pos, frame)) {
        result.error = "unreadable Pillow output";
        break;
      }
      result.frames.push_back(std::move(frame));
    }
  }
  return result;
}

// Fails when the helper reports an error or returns fewer than width*height*4 bytes; any extra
// bytes are trimmed off.
Decoded DecodeWithImageMagick(const std::string& path) {
  Decoded result;
  test_support::OracleImage decoded = test_support::MagickDecode(path, {.frame = 0});
  const std::size_t bytes = std::size_t(decoded.width) * std::size_t(decoded.height) * 4;
  if (!decoded.error.empty() || decoded.pixels.size() < bytes) {
    result.error = "ImageMagick failed: " + decoded.error;
  } else {
    decoded.pixels.resize(bytes);
    result.frames.push_back(RgbaPicture{decoded.width, decoded.height, std::move(decoded.pixels)});
  }
  return result;
}

RgbaPicture ToRgba(const image::ImageBuffer& image) {
  RgbaPicture out;
  out.width = image.Width();
  out.height = image.Height();
  // Every byte starts at 255, so pictures without an alpha channel come out fully opaque.
  out.rgba.assign(std::size_t(out.width) * std::size_t(out.height) * 4, 255);
  const image::ImageBuffer* alpha = image.AlphaChannelIfAny();
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* row = image.Scanline(y);
    const std::uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
    for (int x = 0; x < out.width; ++x) {
      std::uint8_t* p = out.rgba.data() + (std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 4;
      switch (image.PixelFormat()) {
        // One-bit rows are packed most significant bit first: x=10 reads byte 1 with mask 0x20.
        case image::pf1g: p[0] = p[1] = p[2] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; break;
        case image::pf8p: {
          const image::BgrTriple c = image.PaletteEntry(row[x]);
          p[0] = c.r, p[1] = c.g, p[2] = c.b;
          break;
        }
        // 24-bit rows are stored blue, green, red, so the bytes are swapped into RGBA order.
        case image::pf24RGB: p[0] = row[3 * x + 2], p[1] = row[3 * x + 1], p[2] = row[3 * x]; break;
        default: ADD_FAILURE() << "unexpected pixel format " << int(image.PixelFormat()); return out;
      }
      // The alpha channel is either a one-bit mask, unpacked like pf1g, or one byte per pixel.
      if (a) p[3] = alpha->PixelFormat() == image::pf1g ? ((a[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0) : a[x];
    }
  }
  return out;
}

std::string ComparePictures(const RgbaPicture& expected, const RgbaPicture& actual) {
  if (expected.width != actual.width || expected.height != actual.height)
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + ", expected " +
           std::to_string(expected.width) + "x" + std::to_string(expected.height);
  int differences = 0;
  std::string first;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) {
      const auto e = expected.At(x, y), a = actual.At(x, y);
      if (e[3] == 0 && a[3] == 0) continue;
      // The post-increment compared with 0 records the text of the first mismatch only, while
      // still counting every mismatch.
      if (e != a && differences++ == 0)
        first = "at (" + std::to_string(x) + "," + std::to_string(y) + ") got " + std::to_string(a[0]) + "," +
                std::to_string(a[1]) + "," + std::to_string(a[2]) + "," + std::to_string(a[3]) + " expected " +
                std::to_string(e[0]) + "," + std::to_string(e[1]) + "," + std::to_string(e[2]) + "," +
                std::to_string(e[3]);
    }
  return differences == 0 ? "" : std::to_string(differences) + " pixels differ; first " + first;
}

// Results are sorted because directory_iterator order is unspecified; the extension must include
// its dot, as in ".gif".
std::vector<std::string> ListFolder(const std::string& path, const std::string& extension) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    if (entry.is_regular_file() && entry.path().extension() == extension) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lumastamp::formats::testing

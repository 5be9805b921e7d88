#include "formats/bmp/bmp_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "formats/bmp/bmp.h"
#include "image/stream.h"

namespace lumastamp::formats::bmp::testing {

namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

constexpr const char* kPillowScript = R"(
import sys
from PIL import Image
try:
    im = Image.open(sys.argv[1]).convert('RGBA')
except Exception as e:
    sys.stdout.write('ERR %s: %s\n' % (type(e).__name__, e))
    sys.exit(0)
sys.stdout.buffer.write(b'%d %d\n' % im.size)
sys.stdout.buffer.write(im.tobytes())
)";

}  // namespace

std::vector<std::uint8_t> BuildBmp(const BmpFields& fields) {
  const bool core = fields.headerSize == 12;
  std::vector<std::uint8_t> header;
  Put32(header, fields.headerSize);
  if (core) {
    Put16(header, std::uint32_t(fields.width));
    Put16(header, std::uint32_t(fields.height));
    Put16(header, 1);
    Put16(header, fields.bitsPerPixel);
  } else {
    Put32(header, std::uint32_t(fields.width));
    Put32(header, std::uint32_t(fields.height));
    Put16(header, 1);
    Put16(header, fields.bitsPerPixel);
    Put32(header, fields.compression);
    Put32(header, fields.imageSize.value_or(std::uint32_t(fields.pixels.size())));
    Put32(header, std::uint32_t(fields.xPelsPerMeter));
    Put32(header, std::uint32_t(fields.yPelsPerMeter));
    Put32(header, fields.colorsUsed);
    Put32(header, 0);
    for (std::uint32_t mask : fields.masksInHeader) Put32(header, mask);
    header.resize(std::max<std::size_t>(header.size(), fields.headerSize), 0);
    header.resize(fields.headerSize);
  }
  std::vector<std::uint8_t> body = header;
  for (const image::BgrTriple& c : fields.palette) {
    body.insert(body.end(), {c.b, c.g, c.r});
    if (!core) body.push_back(0);
  }
  for (std::uint32_t mask : fields.masksAfterHeader) Put32(body, mask);
  const std::uint32_t offset = fields.dataOffset.value_or(std::uint32_t(14 + body.size()));
  body.insert(body.end(), fields.pixels.begin(), fields.pixels.end());

  std::vector<std::uint8_t> file = {'B', 'M'};
  Put32(file, fields.fileSize.value_or(std::uint32_t(14 + body.size())));
  Put32(file, 0);
  Put32(file, offset);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

ReadResult ReadFromBytes(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
  ReadResult result;
  result.params.NativePixelFormat = options.native;
  image::Progress progress(result.aborting);
  progress.callback = [&](int percent) {
    result.reports.push_back(percent);
    if (options.stopAt && options.stopAt(percent)) result.aborting = true;
  };
  image::MemoryStream stream(bytes);
  ReadBmp(stream, *result.image, result.params, progress, 0, !options.keepAlpha, &result.alpha,
          options.paramsOnly);
  result.error = progress.Error();
  result.message = progress.Message();
  return result;
}

std::array<std::uint8_t, 3> RgbAt(const image::ImageBuffer& image, int x, int y) {
  const std::uint8_t* row = image.Scanline(y);
  switch (image.PixelFormat()) {
    case image::pf1g: {
      const std::uint8_t v = (row[x / 8] & (0x80 >> (x & 7))) ? 255 : 0;
      return {v, v, v};
    }
    case image::pf8p: {
      const image::BgrTriple c = image.PaletteEntry(row[x]);
      return {c.r, c.g, c.b};
    }
    case image::pf24RGB: return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    default: ADD_FAILURE() << "unexpected pixel format " << int(image.PixelFormat()); return {0, 0, 0};
  }
}

namespace {

// Runs `command`, which prints "width height\n" and then RGBA rows (or "ERR ...").
DecodedImage RunDecoder(const std::string& command) {
  DecodedImage result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.error = "cannot run " + command;
    return result;
  }
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.insert(out.end(), chunk, chunk + n);
  const int status = pclose(pipe);
  const std::string text(out.begin(), out.end());
  const std::size_t newline = text.find('\n');
  if (status != 0 || newline == std::string::npos) {
    result.error = "decoder failed (status " + std::to_string(status) + "): " + text.substr(0, 200);
  } else if (text.rfind("ERR ", 0) == 0) {
    result.error = text.substr(4, newline - 4);
  } else if (std::sscanf(text.c_str(), "%d %d", &result.width, &result.height) != 2) {
    result.error = "unreadable size line";
  } else {
    result.rgba.assign(out.begin() + std::ptrdiff_t(newline + 1), out.end());
    if (result.rgba.size() != std::size_t(result.width) * std::size_t(result.height) * 4)
      result.error = "pixel byte count does not match the size";
  }
  return result;
}

}  // namespace

DecodedImage DecodeWithPillow(const std::string& path) {
  static const std::string script = [] {
    const std::string scriptPath = TempPath("pillow_decode.py");
    WriteFileBytes(scriptPath, std::span(reinterpret_cast<const std::uint8_t*>(kPillowScript),
                                         std::char_traits<char>::length(kPillowScript)));
    return scriptPath;
  }();
  return RunDecoder(std::string(LUMASTAMP_PYTHON) + " '" + script + "' '" + path + "'");
}

DecodedImage DecodeWithImageMagick(const std::string& path) {
  return RunDecoder("convert '" + path + "' -depth 8 -print '%w %h\\n' rgba:- 2>/dev/null");
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string TempPath(const std::string& name) {
  static const std::string dir = [] {
    std::string pattern = ::testing::TempDir() + "lumastamp_bmp_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary directory";
    return pattern;
  }();
  return dir + "/" + name;
}

std::string CorpusPath(const std::string& relative) { return std::string(LUMASTAMP_CORPUS_DIR) + "/" + relative; }

}  // namespace lumastamp::formats::bmp::testing

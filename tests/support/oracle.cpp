/*
 * Runs two outside decoders through the shell and turns their output into an OracleImage. Each
 * decoder prints a size line, "width height mode", then raw samples on standard output, and
 * ParseSizeLine splits the two. PillowDecode checks the byte count against the size itself, and
 * AsRgba does that check for RGBA use. The Pillow script is written once into the test temporary
 * folder and reused by later calls.
 */
#include "support/oracle.h"

#include <cstdio>
#include <span>
#include <utility>

#include "support/test_files.h"

namespace lumastamp::test_support {

namespace {

// The script seeks only for a nonzero frame. Any exception is printed as an ERR line with exit
// status 0, so it reaches the caller as error text rather than as a failed status.
constexpr const char* kPillowScript = R"(
import sys
from PIL import Image
try:
    im = Image.open(sys.argv[1])
    if int(sys.argv[2]):
        im.seek(int(sys.argv[2]))
    im = im.convert(sys.argv[3])
except Exception as e:
    sys.stdout.write('ERR %s: %s\n' % (type(e).__name__, e))
    sys.exit(0)
sys.stdout.buffer.write(b'%d %d %s\n' % (im.size[0], im.size[1], im.mode.encode()))
sys.stdout.buffer.write(im.tobytes())
)";

// `text` is a line "width height mode" followed by the samples.
bool ParseSizeLine(const std::string& text, OracleImage& result) {
  // Parsing fails when there is no newline or fewer than three fields. The mode is read up to 31
  // characters, and every byte after the first newline is a sample.
  const std::size_t newline = text.find('\n');
  char mode[32] = {};
  if (newline == std::string::npos ||
      std::sscanf(text.c_str(), "%d %d %31s", &result.width, &result.height, mode) != 3)
    return false;
  result.mode = mode;
  result.pixels.assign(text.begin() + std::ptrdiff_t(newline + 1), text.end());
  return true;
}

}  // namespace

OracleImage PillowDecode(const std::string& path, const PillowOptions& options) {
  // The script is written on the first call only, into the folder that TempPath keeps until the
  // program ends.
  static const std::string script = [] {
    const std::string scriptPath = TempPath("pillow_decode.py");
    WriteFileBytes(scriptPath, std::span(reinterpret_cast<const std::uint8_t*>(kPillowScript),
                                         std::char_traits<char>::length(kPillowScript)));
    return scriptPath;
  }();
  OracleImage result;
  int status = 0;
  const std::string text = RunCommand(std::string(LUMASTAMP_PYTHON) + " '" + script + "' '" + path + "' " +
                                          std::to_string(options.frame) + " " + options.mode,
                                      &status);
  const std::size_t newline = text.find('\n');
  // Checked in this order: failed run, ERR line, size line, byte count. The mode letters count as
  // bytes per pixel, so a 3x2 picture in RGB needs 18 bytes.
  if (status != 0 || newline == std::string::npos) {
    result.error = "Pillow failed (status " + std::to_string(status) + "): " + text.substr(0, 200);
  } else if (text.rfind("ERR ", 0) == 0) {
    result.error = text.substr(4, newline - 4);
  } else if (!ParseSizeLine(text, result)) {
    result.error = "unreadable size line";
  } else if (result.pixels.size() !=
             std::size_t(result.width) * std::size_t(result.height) * result.mode.size()) {
    result.error = "pixel byte count does not match the size";
  }
  return result;
}

OracleImage MagickDecode(const std::string& path, const MagickOptions& options) {
  OracleImage result;
  int status = 0;
  // Frame 2 appends [2] to the path. With no frame the path is left as it is.
  const std::string frame = options.frame ? "[" + std::to_string(*options.frame) + "]" : "";
  const std::string text =
      RunCommand("convert '" + path + frame + "' -depth 8 -print '%w %h %[channels]\\n' rgba:- 2>/dev/null", &status);
  if (status != 0 || !ParseSizeLine(text, result)) {
    // The result is cleared so that fields parsed from a partial size line do not survive next to
    // the error.
    result = OracleImage{};
    result.error = "convert failed (status " + std::to_string(status) + ")";
  }
  return result;
}

RgbaImage AsRgba(OracleImage decoded) {
  RgbaImage result;
  result.width = decoded.width;
  result.height = decoded.height;
  result.rgba = std::move(decoded.pixels);
  result.error = std::move(decoded.error);
  // A 3x2 picture needs 24 bytes. An earlier error is kept as it is.
  if (result.error.empty() && result.rgba.size() != std::size_t(result.width) * std::size_t(result.height) * 4)
    result.error = "pixel byte count does not match the size";
  return result;
}

}  // namespace lumastamp::test_support

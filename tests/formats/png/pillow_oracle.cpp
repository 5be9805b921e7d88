/*
 * Decodes a file outside this program and returns the size, mode and bytes in one Decoded. Three
 * entry points use a Python process running Pillow and numpy; MagickRgba uses ImageMagick. The
 * embedded script is written to a temporary file on first use and is called with a request word
 * and a path. It prints either an "ERR" line, or a "width height mode" line followed by raw bytes,
 * and Run splits that into error text or payload.
 */
#include "formats/png/pillow_oracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include "support/oracle.h"

namespace lumastamp::testing {

namespace {

// Open and load failures print an ERR line and exit 0, so Pillow's refusal becomes an error text
// and not a failed command. In rgba mode, 16-bit grey keeps its high byte, mode 1 scales to 0 or
// 255, and colour-key transparency is matched against the unshifted samples. Raw mode pads or cuts
// the palette to 768 bytes and writes non-8-bit arrays as little-endian words.
constexpr const char* kScript = R"(
import sys
import numpy as np
from PIL import Image
what, path = sys.argv[1], sys.argv[2]
out = sys.stdout.buffer
try:
    im = Image.open(path)
    im.load()
except Exception as e:
    out.write(b'ERR %s: %s\n' % (type(e).__name__.encode(), str(e).encode()))
    sys.exit(0)
w, h = im.size
out.write(b'%d %d %s\n' % (w, h, im.mode.encode()))
t = im.info.get('transparency')
if what == 'text':
    for k, v in getattr(im, 'text', {}).items():
        out.write(('%s\t%s\n' % (k, v)).encode('latin-1'))
elif what == 'raw':
    if im.mode == 'P':
        pal = im.getpalette() or []
        out.write(bytes((pal + [0] * 768)[:768]))
    a = np.array(im)
    if a.dtype != np.uint8:
        a = a.astype('<u2')
    out.write(a.tobytes())
else:
    if im.mode in ('I', 'I;16', 'I;16B', 'L', '1'):
        a = np.array(im).astype(np.uint32)
        g = (a >> 8) if im.mode.startswith('I') else (a * 255 if im.mode == '1' else a)
        alpha = np.full(a.shape, 255, np.uint32)
        if t is not None and not isinstance(t, bytes):
            alpha[a == t] = 0
        rgba = np.stack([g, g, g, alpha], axis=-1).astype(np.uint8)
    elif im.mode == 'RGB' and t is not None:
        a = np.array(im)
        alpha = np.where(np.all(a == np.array(t, np.uint8), axis=-1), 0, 255).astype(np.uint8)
        rgba = np.dstack([a, alpha])
    else:
        rgba = np.array(im.convert('RGBA'))
    out.write(rgba.tobytes())
)";

Decoded Run(const char* what, const std::string& path) {
  static const std::string script = [] {
    const std::string scriptPath = TempPath("oracle.py");
    WriteFileBytes(scriptPath, std::span(reinterpret_cast<const std::uint8_t*>(kScript),
                                         std::char_traits<char>::length(kScript)));
    return scriptPath;
  }();
  Decoded result;
  const std::string command = std::string(LUMASTAMP_PYTHON) + " '" + script + "' " + what + " '" + path + "'";
  int status = 0;
  const std::string text = test_support::RunCommand(command, &status);
  const std::size_t newline = text.find('\n');
  char mode[32] = {};
  // A nonzero status or output with no newline means the script failed; up to 200 characters of
  // its output go into the error.
  if (status != 0 || newline == std::string::npos) {
    result.error = "oracle failed (status " + std::to_string(status) + "): " + text.substr(0, 200);
  } else if (text.rfind("ERR ", 0) == 0) {
    result.error = text.substr(4, newline - 4);
  } else if (std::sscanf(text.c_str(), "%d %d %31s", &result.width, &result.height, mode) != 3) {
    result.error = "unreadable size line";
  } else {
    result.mode = mode;
    result.bytes.assign(text.begin() + std::ptrdiff_t(newline + 1), text.end());
  }
  return result;
}

}  // namespace

Decoded PillowRgba(const std::string& path) { return Run("rgba", path); }
Decoded PillowRaw(const std::string& path) { return Run("raw", path); }
Decoded PillowText(const std::string& path) { return Run("text", path); }

// The fields are moved in Decoded's declaration order: width, height, mode, bytes, error.
Decoded MagickRgba(const std::string& path) {
  test_support::OracleImage decoded = test_support::MagickDecode(path);
  return Decoded{decoded.width, decoded.height, std::move(decoded.mode), std::move(decoded.pixels),
                 std::move(decoded.error)};
}

}  // namespace lumastamp::testing

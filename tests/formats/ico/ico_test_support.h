// Icons in memory for the tests: loading and saving through the format-table
// entries, assembling files from parts, and Pillow's decode of one entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/gif/format_oracle.h"
#include "formats/ico/ico.h"
#include "formats/ico/ico_layout.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"
#include "quant/quantizer.h"
#include "support/test_files.h"

namespace lumastamp::formats::ico::testing {

// Holds the outcome of one load or save. The image starts as an empty buffer, so callers can
// dereference it even when nothing was read; `aborting` is handed to the Progress object, and
// tests read it afterwards to tell failure from success.
struct Result {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
};

enum class FileKind { Icon, Cursor };

// Decodes `bytes` with LoadIco or LoadCur, depending on `kind`, into a fresh Result. It then
// copies the progress error kind and message into the Result, so a failed load comes back as data
// instead of stopping the test.
inline Result LoadBytes(std::span<const std::uint8_t> bytes, FileKind kind = FileKind::Icon, int index = 0,
                        const image::IOParams* start = nullptr) {
  Result r;
  // The start parameters are copied first so that SetImageIndex below overrides any index they
  // carry.
  if (start != nullptr) r.params = *start;
  r.params.SetImageIndex(index);
  image::Progress progress(r.aborting);
  image::MemoryStream stream(bytes);
  (kind == FileKind::Icon ? LoadIco : LoadCur)(stream, *r.image, r.params, progress, image::ReadOptions{});
  r.error = progress.Error();
  r.message = progress.Message();
  return r;
}

// Writes `picture` as an icon into `out`, using the directory sizes and depths in `params`. The
// bytes are taken even when the save fails.
inline Result SaveBytes(image::ImageBuffer& picture, image::IOParams params, std::vector<std::uint8_t>& out) {
  // Installed before every save, so the writer has a palette reducer for any indexed depth the
  // params name.
  quant::InstallPaletteReducer();
  Result r;
  r.params = std::move(params);
  image::Progress progress(r.aborting);
  image::MemoryStream stream;
  SaveIco(stream, picture, r.params, progress);
  r.error = progress.Error();
  r.message = progress.Message();
  out = stream.TakeBytes();
  return r;
}

// One directory entry and the image bytes it points at.
struct EntrySpec {
  int width = 0, height = 0, colorCount = 0, planes = 1, bitCount = 0;
  std::vector<std::uint8_t> data;
  // -1 means "use data.size()". The 64-bit type lets -1 sit beside a full 0xFFFFFFFF size.
  std::int64_t sizeOverride = -1;    // the size field, when not the data's length
  std::int64_t offsetOverride = -1;  // the offset field, when not where the data goes
};

// Type 1 marks an icon and 2 a cursor. Reserved bytes stay zero from the fill. Width, height and
// colour count are truncated to one byte each, so 256 is stored as 0. For a cursor, the planes and
// bitCount fields are where the reader finds the hotspot: planes 3 and bitCount 7 read back as
// 3,7.
inline std::vector<std::uint8_t> BuildDirectory(const std::vector<EntrySpec>& entries, int type = 1) {
  std::vector<std::uint8_t> file(std::size_t(detail::kDirectoryHeaderSize + detail::kEntrySize * entries.size()), 0);
  image::PutU16LE(&file[2], std::uint32_t(type));
  image::PutU16LE(&file[4], std::uint32_t(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntrySpec& e = entries[i];
    std::uint8_t* p = &file[detail::kDirectoryHeaderSize + i * detail::kEntrySize];
    p[0] = std::uint8_t(e.width);
    p[1] = std::uint8_t(e.height);
    p[2] = std::uint8_t(e.colorCount);
    image::PutU16LE(p + 4, std::uint32_t(e.planes));
    image::PutU16LE(p + 6, std::uint32_t(e.bitCount));
    image::PutU32LE(p + 8, std::uint32_t(e.sizeOverride >= 0 ? e.sizeOverride : std::int64_t(e.data.size())));
    if (e.offsetOverride >= 0) image::PutU32LE(p + 12, std::uint32_t(e.offsetOverride));
  }
  // The offsets are set in a second pass, once the directory's full length is known. Each offset
  // is the file length before that entry's data is appended. For one entry this gives 6 + 16 = 22,
  // and a second entry would start at 22 plus the first entry's length. Overridden entries still
  // append their data.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* p = &file[detail::kDirectoryHeaderSize + i * detail::kEntrySize];
    if (entries[i].offsetOverride < 0) image::PutU32LE(p + 12, std::uint32_t(file.size()));
    file.insert(file.end(), entries[i].data.begin(), entries[i].data.end());
  }
  return file;
}

// A bitmap information header followed by `table` (blue, green, red, 0 each).
inline std::vector<std::uint8_t> BitmapHeader(int width, int heightTimesTwo, int bits,
                                              const std::vector<image::BgrTriple>& table = {}) {
  // The height field counts the colour rows and mask rows together, so an 8 x 2 icon passes 4.
  // Compression and the remaining fields stay zero.
  std::vector<std::uint8_t> h(detail::kInfoHeaderSize, 0);
  image::PutU32LE(&h[0], detail::kInfoHeaderSize);
  image::PutU32LE(&h[4], std::uint32_t(width));
  image::PutU32LE(&h[8], std::uint32_t(heightTimesTwo));
  image::PutU16LE(&h[12], 1);
  image::PutU16LE(&h[14], std::uint32_t(bits));
  for (const image::BgrTriple& c : table) h.insert(h.end(), {c.b, c.g, c.r, 0});
  return h;
}

// Pillow's decode of directory entry `index` in file order (Pillow sorts its
// own entry list, so the entry is found by its offset). A cursor is decoded
// as Pillow opens it.
inline formats::testing::RgbaPicture PillowEntry(const std::string& path, int index, std::string& error) {
  // The script is written to disk only once per process, on the first call.
  static const std::string script = [] {
    static constexpr char kScript[] = R"(
import struct, sys
from PIL import Image
path, index = sys.argv[1], int(sys.argv[2])
im = Image.open(path)
if hasattr(im, 'ico'):
    data = open(path, 'rb').read()
    offset = struct.unpack_from('<I', data, 6 + 16 * index + 12)[0]
    im = im.ico.frame([e['offset'] for e in im.ico.entry].index(offset))
im = im.convert('RGBA')
sys.stdout.buffer.write(b'%d %d\n' % im.size + im.tobytes())
)";
    const std::string scriptPath = formats::testing::TempPath("pillow_ico_entry.py");
    formats::testing::WriteFileBytes(
        scriptPath, std::span(reinterpret_cast<const std::uint8_t*>(kScript), sizeof kScript - 1));
    return scriptPath;
  }();
  formats::testing::RgbaPicture picture;
  // The paths are single-quoted for the shell. Stderr is merged into the output so that a Python
  // failure shows up in `error`.
  const std::string command =
      std::string(LUMASTAMP_PYTHON) + " '" + script + "' '" + path + "' " + std::to_string(index) + " 2>&1";
  const std::string text = test_support::RunCommand(command);
  const std::size_t newline = text.find('\n');
  // Expects "W H" on the first line, then exactly W*H*4 RGBA bytes; a 32 x 32 entry must give 4096
  // bytes. Anything else becomes an error holding the output's first 300 characters.
  if (newline == std::string::npos ||
      std::sscanf(text.c_str(), "%d %d", &picture.width, &picture.height) != 2 ||
      text.size() - newline - 1 != std::size_t(picture.width) * std::size_t(picture.height) * 4) {
    error = "Pillow: " + text.substr(0, 300);
    return picture;
  }
  picture.rgba.assign(text.begin() + std::ptrdiff_t(newline + 1), text.end());
  return picture;
}

}  // namespace lumastamp::formats::ico::testing

/*
 * Runs the JPEG reader and writer over in-memory streams and gathers what their Progress reports
 * into ReadResult and WriteResult. Output is checked against Pillow, run as a separate Python
 * process. Scratch files go into one temporary folder that is created on the first TempPath call
 * and removed, with everything in it, at program exit; a running counter keeps file names apart.
 * DecodeWithPillow relies on the embedded script printing one text header line followed by raw
 * pixel bytes, so the script and the header parser must change together. The segment helpers walk
 * and splice marker segments ahead of the first scan, so tests can hand-build unusual files.
 */
#include "jpeg_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "formats/metadata/exif_block.h"
#include "image/stream.h"

namespace lumastamp::formats::jpeg::testing {

namespace {

// Prints "width height mode progressive sampling dpiX dpiY iccSize" on one line, then the raw
// pixels. A file Pillow cannot open yields a single "ERR Type: message" line and exit status 0, so
// DecodeWithPillow can tell a refused file from a failed interpreter. An argv[2] of "1" converts
// to RGB; anything else keeps the file's mode. A missing dpi reports 0 0.
constexpr const char* kPillowDecode = R"(
import sys
from PIL import Image, JpegImagePlugin
try:
    im = Image.open(sys.argv[1])
    im.load()
except Exception as e:
    sys.stdout.write('ERR %s: %s\n' % (type(e).__name__, e))
    sys.exit(0)
prog = 1 if (im.info.get('progressive') or im.info.get('progression')) else 0
try:
    samp = JpegImagePlugin.get_sampling(im)
except Exception:
    samp = -1
dpi = im.info.get('dpi', (0, 0))
icc = len(im.info.get('icc_profile') or b'')
out = im.convert('RGB') if sys.argv[2] == '1' else im
sys.stdout.buffer.write(b'%d %d %s %d %d %d %d %d\n' % (im.size[0], im.size[1], im.mode.encode(), prog, samp,
                        int(round(dpi[0])), int(round(dpi[1])), icc))
sys.stdout.buffer.write(out.tobytes())
)";

// Single-quotes text for the shell. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s' and still passes as one argument.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// A folder of this run's files, removed when the tests end.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array. On failure path_
    // stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/lumastamp_jpeg_XXXXXX";
    if (const char* made = mkdtemp(pattern)) path_ = made;
  }
  ~TempFolder() {
    // The error_code overload of remove_all keeps the destructor from throwing during static
    // destruction.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const std::string& TempDirectory() {
  // A function-local static, so the folder is made on first use and removed when statics are
  // destroyed after all tests.
  static const TempFolder folder;
  return folder.Path();
}

}  // namespace

std::string TempPath(const std::string& name) {
  static int counter = 0;
  // The counter prefix keeps repeated names apart: two calls with "decode.jpg" give
  // "<dir>/1_decode.jpg" and then "<dir>/2_decode.jpg".
  return TempDirectory() + "/" + std::to_string(++counter) + "_" + name;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector rather than an error.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Truncates an existing file; write failures are not reported.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

ReadResult ReadBytes(std::span<const std::uint8_t> bytes, const JpegReadOptions& options,
                     void (*prepare)(image::IOParams&)) {
  ReadResult result;
  // prepare runs on the fresh params before reading, so a test can preset fields the reader
  // consults, such as the DCT method.
  if (prepare) prepare(result.params);
  image::Progress progress(result.aborting);
  // Each percent the reader reports is appended in order, so tests can check the progress
  // sequence.
  progress.callback = [&](int percent) { result.reports.push_back(percent); };
  image::MemoryStream stream(bytes);
  // The options are copied so the default EXIF codec can be filled in without touching the
  // caller's; a codec the caller names is kept.
  JpegReadOptions read = options;
  if (read.exif == nullptr) read.exif = &metadata::JpegExifCodec();
  // rows takes ReadJpeg's return value; error and message are taken afterwards from the same
  // Progress.
  result.rows = ReadJpeg(stream, *result.image, result.params, progress, read);
  result.error = progress.Error();
  result.message = progress.Message();
  return result;
}

namespace {

template <typename Writer>
WriteResult RunWriter(Writer write) {
  WriteResult result;
  image::Progress progress(result.aborting);
  image::MemoryStream stream;
  write(stream, progress);
  result.bytes = stream.TakeBytes();
  result.error = progress.Error();
  result.message = progress.Message();
  return result;
}

}  // namespace

WriteResult WriteBytes(const image::ImageBuffer& image, image::IOParams& params) {
  // Calls WriteJpeg directly, so the image stays const and no conversion or metadata rebuild
  // happens, unlike SaveBytes.
  return RunWriter([&](image::Stream& s, image::Progress& p) { WriteJpeg(s, image, params, p); });
}

WriteResult SaveBytes(image::ImageBuffer& image, image::IOParams& params, const ExifCodec* exif) {
  if (exif == nullptr) exif = &metadata::JpegExifCodec();
  return RunWriter([&](image::Stream& s, image::Progress& p) { SaveJpeg(s, image, params, p, exif); });
}

// Byte 0 ramps 0..255 across the width and byte 1 down the height. Byte 2 is 230 in the 16 x 16
// blocks where (x/16 + y/16) % 5 == 0, and 128 + (x - y)/4 elsewhere. For width 96, x = 48 gives
// 48 * 255 / 95 = 128. std::max(1, ...) keeps a width or height of 1 from dividing by zero.
std::unique_ptr<image::ImageBuffer> MakePicture(int width, int height) {
  auto picture = std::make_unique<image::ImageBuffer>(width, height, image::pf24RGB);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < width; ++x) {
      const bool block = (x / 16 + y / 16) % 5 == 0;
      row[3 * x] = std::uint8_t(x * 255 / std::max(1, width - 1));
      row[3 * x + 1] = std::uint8_t(y * 255 / std::max(1, height - 1));
      row[3 * x + 2] = block ? 230 : std::uint8_t(128 + (x - y) / 4);
    }
  }
  return picture;
}

std::string RunPython(const std::string& script, const std::vector<std::string>& args, bool* ok) {
  // Each call writes the script to a new temporary file and runs it through the shell with every
  // argument quoted.
  const std::string scriptPath = TempPath("script.py");
  WriteFileBytes(scriptPath, ToBytes(script));
  std::string command = std::string(LUMASTAMP_PYTHON) + " " + Quote(scriptPath);
  for (const std::string& arg : args) command += " " + Quote(arg);
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // If the process cannot be started, ok is false and the output is empty.
  if (pipe == nullptr) {
    if (ok) *ok = false;
    return out;
  }
  char chunk[65536];
  // stdout is read in 64 KiB chunks until fread returns 0, keeping binary pixel data intact;
  // stderr is not captured.
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = pclose(pipe);
  // Any exit other than a normal one with code 0 gives a non-zero pclose status and clears ok.
  if (ok) *ok = status == 0;
  return out;
}

PillowImage DecodeWithPillow(const std::string& path, bool asRgb) {
  PillowImage result;
  bool ok = false;
  const std::string out = RunPython(kPillowDecode, {path, asRgb ? "1" : "0"}, &ok);
  const std::size_t newline = out.find('\n');
  // A failed interpreter, or output with no header line, becomes "Pillow failed: " plus the first
  // 200 characters of output.
  if (!ok || newline == std::string::npos) {
    result.error = "Pillow failed: " + out.substr(0, 200);
    return result;
  }
  // rfind at position 0 is a starts-with test; for "ERR OSError: broken data\n" the error becomes
  // "OSError: broken data".
  if (out.rfind("ERR ", 0) == 0) {
    result.error = out.substr(4, newline - 4);
    return result;
  }
  std::istringstream header(out.substr(0, newline));
  int progressive = 0;
  // The fields are read in exactly the order the script writes them.
  header >> result.width >> result.height >> result.mode >> progressive >> result.sampling >> result.dpiX >>
      result.dpiY >> result.iccSize;
  result.progressive = progressive != 0;
  // Everything after the first newline is pixel data. Newline bytes inside it do not matter,
  // because only the first one is searched for.
  result.pixels.assign(out.begin() + std::ptrdiff_t(newline + 1), out.end());
  return result;
}

PillowImage DecodeBytesWithPillow(std::span<const std::uint8_t> bytes, bool asRgb) {
  // The script opens a path, so the bytes go through a temporary file.
  const std::string path = TempPath("decode.jpg");
  WriteFileBytes(path, bytes);
  return DecodeWithPillow(path, asRgb);
}

// Each segment is FF, code, a big-endian length that counts its own two bytes, then length - 2
// payload bytes: FF E0 00 10 gives a 14-byte payload and advances pos by 18. The walk stops at SOS
// (0xDA), at a byte other than 0xFF, at a length under 2, or at a segment running past the end. A
// damaged file therefore yields only the segments before the damage.
std::vector<Segment> HeaderSegments(std::span<const std::uint8_t> jpeg) {
  std::vector<Segment> segments;
  std::size_t pos = 2;  // after SOI
  // pos + 4 keeps the marker and its two length bytes inside the buffer.
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const std::uint8_t code = jpeg[pos + 1];
    if (code == 0xDA) break;
    const std::size_t length = std::size_t(jpeg[pos + 2] << 8 | jpeg[pos + 3]);
    if (length < 2 || pos + 2 + length > jpeg.size()) break;
    segments.push_back(Segment{code, Bytes(jpeg.begin() + std::ptrdiff_t(pos + 4),
                                           jpeg.begin() + std::ptrdiff_t(pos + 2 + length))});
    pos += 2 + length;
  }
  return segments;
}

std::vector<Segment> MetadataSegments(std::span<const std::uint8_t> jpeg) {
  std::vector<Segment> segments;
  for (Segment& s : HeaderSegments(jpeg))
    if ((s.code >= 0xE0 && s.code <= 0xEF) || s.code == 0xFE) segments.push_back(std::move(s));
  return segments;
}

Bytes SegmentBytes(std::uint8_t code, std::span<const std::uint8_t> payload, int lengthField) {
  // A negative lengthField means payload size + 2; any other value is written as given, so tests
  // can make segments whose length field lies. A 14-byte payload gives FF code 00 10.
  const int length = lengthField >= 0 ? lengthField : int(payload.size()) + 2;
  Bytes out = {0xFF, code, std::uint8_t(length >> 8), std::uint8_t(length)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes InsertAfterHeader(std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> segments) {
  std::size_t at = 2;
  // Without a leading APP0, the segments go right after SOI at offset 2. With one, they go after
  // it at 4 + its length field, so an APP0 of length 16 puts them at offset 20. Any APP0 counts,
  // whether or not it is JFIF.
  if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + std::size_t(jpeg[4] << 8 | jpeg[5]);
  Bytes out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(at));
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(at), jpeg.end());
  return out;
}

int MaxDifference(const image::ImageBuffer& ours, const PillowImage& theirs) {
  const int width = ours.Width(), height = ours.Height();
  // 1000 and 1001 exceed any difference of two bytes, so a size or layout mismatch fails every
  // tolerance check.
  if (width != theirs.width || height != theirs.height) return 1000;
  // The channel count comes from our format (gray 1, CMYK 4, otherwise 3), and Pillow's buffer
  // must hold exactly that many bytes per pixel.
  const int channels = ours.PixelFormat() == image::pf8g ? 1 : ours.PixelFormat() == image::pfCMYK ? 4 : 3;
  if (theirs.pixels.size() != std::size_t(width) * std::size_t(height) * std::size_t(channels)) return 1001;
  int worst = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = ours.Scanline(y);
    // Pillow's rows are tightly packed, while ours are fetched row by row through Scanline.
    const std::uint8_t* other = theirs.pixels.data() + std::size_t(y) * std::size_t(width) * std::size_t(channels);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        int mine = row[x * channels + c], theirsValue = other[x * channels + c];
        if (channels == 3) mine = row[x * 3 + (2 - c)];          // ours blue-green-red, theirs RGB
        if (channels == 4) theirsValue = 255 - theirsValue;  // Pillow's CMYK counts ink
        worst = std::max(worst, std::abs(mine - theirsValue));
      }
    }
  }
  return worst;
}

}  // namespace lumastamp::formats::jpeg::testing

/*
 * Reads a camera RAW file whole into memory, opens that buffer with LibRaw, and fills the record's
 * size and EXIF fields before any pixels are decoded. LoadRaw installs the callbacks and LibRaw's
 * memory ceiling before opening, so problems during opening are already seen. It then either
 * decodes the camera's JPEG preview through the JPEG reader or develops the sensor data. The
 * pixels are copied into the image buffer. CallState is shared with LibRaw's C callbacks through a
 * void pointer. A damaged-data flag it collects turns into a warning only after a successful read.
 */
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "formats/metadata/exif.h"
#include "formats/jpeg/jpeg.h"
#include "formats/raw/raw.h"
#include "formats/raw/raw_layout.h"
#include "formats/tiff/tiff.h"
#include "image/size_guard.h"

namespace lumastamp::formats::raw {

using namespace detail;
using image::ErrorKind;

namespace {

// Files above 2^32 bytes (4 GiB) are refused by ReadWholeFile before LibRaw sees them.
constexpr std::int64_t kMaxFileBytes = std::int64_t(1) << 32;
constexpr image::WholeFileLimits kWholeFile{"camera RAW", "header", 16, kMaxFileBytes};

// What LibRaw's calls report, seen by its callbacks (C code: nothing here
// may throw).
struct CallState {
  image::Progress* progress = nullptr;
  bool dataError = false;
};

// Only records the error; LoadRaw warns once at the end, so LibRaw keeps going with whatever data
// it could read.
void OnDataError(void* data, const char*, const int) { static_cast<CallState*>(data)->dataError = true; }

// Maps LibRaw's steps onto 10..90 percent: iteration 3 of 6 gives 10 + 40 = 50. A nonzero return
// asks LibRaw to cancel, which comes back as LIBRAW_CANCELLED_BY_CALLBACK and so as Cancelled.
int OnProgress(void* data, enum LibRaw_progress, int iteration, int expected) {
  auto& state = *static_cast<CallState*>(data);
  if (expected > 0) state.progress->Report(10 + std::clamp(iteration * 80 / expected, 0, 80));
  return state.progress->Aborting() ? 1 : 0;
}

// Codes not listed here count as Corrupt; for I/O errors LibRaw's own text is replaced by a
// plainer one.
void FailFromCode(int code, const std::string& what, image::Progress& progress) {
  ErrorKind kind = ErrorKind::Corrupt;
  switch (code) {
    case LIBRAW_FILE_UNSUPPORTED: kind = ErrorKind::Unsupported; break;
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_TOO_BIG:
    case LIBRAW_MEMPOOL_OVERFLOW: kind = ErrorKind::TooLarge; break;
    case LIBRAW_IO_ERROR: kind = ErrorKind::Truncated; break;
    case LIBRAW_CANCELLED_BY_CALLBACK: kind = ErrorKind::Cancelled; break;
    default: break;
  }
  progress.Fail(kind, what + ": " + (kind == ErrorKind::Truncated ? "the file ends early" : libraw_strerror(code)));
}

// LibRaw's own allocation ceiling follows our picture budget.
void SetLimits(libraw_data_t* raw) {
  // The picture budget in whole megabytes, at least 1, and clamped to fit the unsigned field; a
  // 2^31-byte budget gives 2048.
  const std::uint64_t megabytes = std::max<std::uint64_t>(image::MaxPictureBytes() >> 20, 1);
  raw->params.max_raw_memory_mb = unsigned(std::min<std::uint64_t>(megabytes, 0xFFFFFFFFu));
}

// Needs 8 bytes so that TakeExif can read the first directory offset at byte 4.
bool IsTiffBased(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && (std::memcmp(bytes.data(), "II*\0", 4) == 0 || std::memcmp(bytes.data(), "MM\0*", 4) == 0);
}

// The fields LibRaw found, for RAW files whose EXIF is not in TIFF form.
void FieldsFromLibRaw(const libraw_data_t& raw, image::IOParams& params) {
  params.ExifMake = raw.idata.make;
  params.ExifModel = raw.idata.model;
  params.ExifArtist = raw.other.artist;
  params.ExifImageDescription = raw.other.desc;
  params.ExifISOSpeedRatings[0] = int(raw.other.iso_speed);
  params.ExifExposureTime = raw.other.shutter;
  params.ExifFNumber = raw.other.aperture;
  params.ExifFocalLength = raw.other.focal_len;
  // A zero or negative timestamp means none. The UTC text "YYYY:MM:DD HH:MM:SS" takes 19
  // characters plus the terminator, exactly filling the buffer.
  if (raw.other.timestamp > 0) {
    std::tm utc{};
    const std::time_t when = raw.other.timestamp;
    char text[20] = {};
    if (gmtime_r(&when, &utc) && std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc) > 0)
      params.ExifDateTimeOriginal = text;
  }
  // Only a make or model counts as EXIF here; exposure values alone do not.
  params.ExifPresent = !params.ExifMake.empty() || !params.ExifModel.empty();
}

// The EXIF of the RAW: its TIFF directories where it has them.
void TakeExif(std::span<const std::uint8_t> bytes, const libraw_data_t& raw, image::IOParams& params) {
  // LibRaw's fields come first, and the TIFF directories are read after them; for TIFF-based files
  // ExifPresent then holds even without a make or model.
  FieldsFromLibRaw(raw, params);
  if (!IsTiffBased(bytes)) return;
  const bool little = bytes[0] == 'I';
  // The first directory's offset, in the byte order given by the file's first two bytes.
  const std::uint32_t first = little ? image::GetU32LE(bytes.data() + 4) : image::GetU32BE(bytes.data() + 4);
  image::MemoryStream stream(bytes);
  metadata::ReadExifFields(stream, little, 0, first, params);
  params.ExifPresent = true;
}

// LibRaw's flip values mapped to EXIF orientations: 5 gives 8. Any other value, including 0, gives
// 1.
int OrientationOfFlip(int flip) {
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
  }
}

// The camera's JPEG preview counts when it shows the whole picture at (near)
// full size: a small thumbnail is no stand-in for the photograph.
bool HasFullSizePreview(libraw_data_t* raw) {
  // The preview's long side must be at least nine tenths of the picture's: against 6000 pixels,
  // 5400 passes and 5399 fails. Only then is the thumbnail unpacked, so small thumbnails are never
  // decoded.
  const int previewSide = std::max(raw->thumbnail.twidth, raw->thumbnail.theight);
  const int pictureSide = std::max(raw->sizes.width, raw->sizes.height);
  if (previewSide == 0 || previewSide * 10 < pictureSide * 9) return false;
  return libraw_unpack_thumb(raw) == LIBRAW_SUCCESS && raw->thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG &&
         raw->thumbnail.thumb != nullptr && raw->thumbnail.tlength > 0;
}

bool ReadPreview(const libraw_data_t& raw, image::ImageBuffer& image, image::IOParams& params,
                 image::Progress& progress) {
  // Reads straight from LibRaw's thumbnail memory, which stays valid while the handle in LoadRaw
  // lives.
  image::MemoryStream jpegStream(
      std::span(reinterpret_cast<const std::uint8_t*>(raw.thumbnail.thumb), raw.thumbnail.tlength));
  // A separate record keeps the JPEG's own fields out of the RAW's; only the native-format choice
  // goes in, and only SamplesPerPixel comes back.
  image::IOParams jpegParams;
  jpegParams.NativePixelFormat = params.NativePixelFormat;
  // The preview's own EXIF segment is kept, not parsed: the RAW's
  // directories give the fields.
  jpeg::LoadJpeg(jpegStream, image, jpegParams, progress, image::ReadOptions{}, nullptr);
  // The JPEG reader reports its own failures; returning false skips LoadRaw's warning and final
  // progress report.
  if (progress.Aborting()) return false;
  params.Width = params.OriginalWidth = image.Width();
  params.Height = params.OriginalHeight = image.Height();
  params.BitsPerSample = 8;
  params.SamplesPerPixel = jpegParams.SamplesPerPixel;
  // Cameras store the preview as the sensor saw it.
  params.ExifOrientation = params.TiffOrientation = OrientationOfFlip(raw.sizes.flip);
  params.RawPreviewUsed = true;
  return true;
}

bool StoreDeveloped(const libraw_processed_image_t& developed, image::ImageBuffer& image, image::Progress& progress) {
  // Expected bytes are width × height × 3, doubled for 16 bits: 4000 × 3000 at 16 bits needs
  // 72,000,000.
  const bool deep = developed.bits == 16;
  const std::uint64_t expected = std::uint64_t(developed.width) * developed.height * 3 * (deep ? 2 : 1);
  // Checked before copying, so every row read below stays inside LibRaw's data.
  if (developed.type != LIBRAW_IMAGE_BITMAP || developed.colors != 3 || developed.data_size < expected) {
    progress.Fail(ErrorKind::Unsupported, "LibRaw gave a developed picture of an unexpected kind");
    return false;
  }
  if (!image.Allocate(developed.width, developed.height, deep ? image::pfRGB48 : image::pf24RGB)) {
    progress.Fail(ErrorKind::TooLarge, "cannot allocate a picture of " + std::to_string(developed.width) + " x " +
                                           std::to_string(developed.height) + " pixels");
    return false;
  }
  // LibRaw's rows are packed with no padding between them.
  const std::size_t rowBytes = std::size_t(developed.width) * 3 * (deep ? 2 : 1);
  for (int y = 0; y < developed.height; ++y) {
    const std::uint8_t* in = developed.data + rowBytes * std::size_t(y);
    std::uint8_t* out = image.Scanline(y);
    if (deep) {
      for (std::size_t i = 0; i < std::size_t(developed.width) * 3; ++i) {
        std::uint16_t sample;
        // memcpy avoids an unaligned read; the buffer stores each sample little-endian.
        std::memcpy(&sample, in + 2 * i, 2);  // LibRaw's samples are in the machine's order
        image::PutU16LE(out + 2 * i, sample);
      }
    } else {
      // Each pixel's three samples are written in reverse order.
      for (int x = 0; x < developed.width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    }
  }
  return true;
}

bool Develop(libraw_data_t* raw, std::size_t fileBytes, image::ImageBuffer& image, image::IOParams& params,
             image::Progress& progress) {
  // Checked before unpacking, so nothing is allocated for an impossible sensor. A 10,000,000-byte
  // file allows up to 640,000,000 samples, so a claimed 40000 × 40000 sensor fails.
  const std::uint64_t sensorSamples = std::uint64_t(raw->sizes.raw_width) * raw->sizes.raw_height;
  if (sensorSamples > std::uint64_t(fileBytes) * kSensorSamplesPerByte) {
    progress.Fail(ErrorKind::TooLarge, "a sensor of " + std::to_string(raw->sizes.raw_width) + " x " +
                                           std::to_string(raw->sizes.raw_height) + " cannot be stored in " +
                                           std::to_string(fileBytes) + " bytes (decompression bomb or truncated file)");
    return false;
  }
  raw->params.use_camera_wb = 1;
  raw->params.output_bps = params.NativePixelFormat ? 16 : 8;
  // Unpack, process and make_mem_image must run in this order; each works on the result of the one
  // before.
  if (const int code = libraw_unpack(raw); code != LIBRAW_SUCCESS) {
    FailFromCode(code, "camera RAW sensor data cannot be read", progress);
    return false;
  }
  if (const int code = libraw_dcraw_process(raw); code != LIBRAW_SUCCESS) {
    FailFromCode(code, "camera RAW picture cannot be developed", progress);
    return false;
  }
  int code = LIBRAW_SUCCESS;
  // LibRaw's copy of the picture is freed through the handle on every return path, including a
  // failed StoreDeveloped.
  const ProcessedHandle developed(libraw_dcraw_make_mem_image(raw, &code));
  if (!developed) {
    FailFromCode(code, "camera RAW picture cannot be developed", progress);
    return false;
  }
  if (!StoreDeveloped(*developed, image, progress)) return false;
  params.Width = params.OriginalWidth = image.Width();
  params.Height = params.OriginalHeight = image.Height();
  params.BitsPerSample = developed->bits;
  params.SamplesPerPixel = 3;
  params.ExifOrientation = params.TiffOrientation = 1;  // LibRaw has turned the picture upright
  params.RawPreviewUsed = false;
  return true;
}

}  // namespace

// A head shorter than a signature's offset plus length cannot match it.
bool IsRaw(std::span<const std::uint8_t> head, std::int64_t size) {
  if (tiff::IsCameraRawTiff(head, size)) return true;
  for (const Signature& s : kSignatures)
    if (head.size() >= s.offset + s.length && std::memcmp(head.data() + s.offset, s.bytes, s.length) == 0)
      return true;
  return false;
}

void LoadRaw(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
             const image::ReadOptions& options) {
  progress.Report(0);
  std::vector<std::uint8_t> bytes;
  // ReadWholeFile reports its own failures.
  if (!image::ReadWholeFile(stream, bytes, progress, kWholeFile)) return;
  // Declared after bytes, so the handle is closed before the buffer it reads from is freed.
  const LibRawHandle raw(libraw_init(0));
  if (!raw) {
    progress.Fail(ErrorKind::TooLarge, "not enough memory to open the camera RAW file");
    return;
  }
  CallState state;
  state.progress = &progress;
  // Installed before opening, so errors met while LibRaw parses the file are caught too.
  libraw_set_dataerror_handler(raw.get(), OnDataError, &state);
  libraw_set_progress_handler(raw.get(), OnProgress, &state);
  SetLimits(raw.get());
  if (const int code = libraw_open_buffer(raw.get(), bytes.data(), bytes.size()); code != LIBRAW_SUCCESS) {
    FailFromCode(code, "not a camera RAW file LibRaw can read", progress);
    return;
  }
  // These are provisional values from LibRaw's picture size. ReadPreview or Develop overwrites
  // them with the decoded picture's.
  if (!image::CheckPictureSize(raw->sizes.width, raw->sizes.height, progress)) return;
  params.Width = params.OriginalWidth = raw->sizes.width;
  params.Height = params.OriginalHeight = raw->sizes.height;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.ColorMap.clear();
  TakeExif(bytes, *raw, params);
  // A parameters-only read ends here, before any pixel data is unpacked.
  if (options.paramsOnly) return;

  // Without a full-size JPEG preview, the sensor data is developed even when the record asks for
  // the preview.
  const bool done = params.RawUsePreview && HasFullSizePreview(raw.get())
                        ? ReadPreview(*raw, image, params, progress)
                        : Develop(raw.get(), bytes.size(), image, params, progress);
  if (!done) return;
  // Reached only after a successful read, so a failure is not followed by a damage warning.
  if (state.dataError) progress.Warn("camera RAW data is damaged or ends early; parts of the picture may be missing");
  progress.Report(100);
}

}  // namespace lumastamp::formats::raw

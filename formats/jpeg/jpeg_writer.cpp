// Writing JPEG files: compressor set-up from the record, the kept segments
// in their stored order, rows straight from the picture, and the entry that
// the format table calls.
#include <algorithm>
#include <memory>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_layout.h"
#include "formats/jpeg/jpeg_library.h"
#include "formats/metadata/exif.h"

namespace lumastamp::formats::jpeg {

namespace {

using image::ErrorKind;
using image::ImageBuffer;
using image::IOParams;
using image::MarkerList;
using image::Progress;
using image::Stream;
using namespace detail;

// ---- library steps; each runs under RunGuarded, so nothing here owns anything

struct Settings {
  int width = 0;
  int height = 0;
  J_COLOR_SPACE target = JCS_YCbCr;
  bool cmykInput = false;
  bool inkCmyk = false;  // CMYK samples as ink amounts, with no Adobe segment
  int dpiX = 0;
  int dpiY = 0;
  // Held as an int and cast to J_DCT_METHOD when configuring; SettingsFrom clamps it to 0..2
  // first.
  int dctMethod = 0;
  bool optimalHuffman = false;
  int smoothing = 0;
  // Only a default: SettingsFrom always replaces it with the record's quality clamped to 1..100.
  int quality = 80;
  image::SamplingFactors sampling{2, 2};
  bool progressive = false;
};

// Passed through a void* context to ConfigureAndStartStep; `settings` points at a local in
// JpegWriter::Run that outlives the call.
struct ConfigureStep {
  jpeg_compress_struct* info;
  const Settings* settings;
};

void ConfigureAndStartStep(void* context) {
  auto* step = static_cast<ConfigureStep*>(context);
  jpeg_compress_struct* info = step->info;
  const Settings& s = *step->settings;
  info->image_width = JDIMENSION(s.width);
  info->image_height = JDIMENSION(s.height);
  // Rows go in as the picture holds them, blue-green-red; the library's
  // converter takes that order directly.
  info->input_components = s.cmykInput ? 4 : 3;
  info->in_color_space = s.cmykInput ? JCS_CMYK : JCS_EXT_BGR;
  // The defaults depend on in_color_space, so both input fields must be set before this call.
  // jpeg_set_colorspace then rebuilds the component table, so the sampling factors further down
  // must come after it.
  jpeg_set_defaults(info);
  jpeg_set_colorspace(info, s.target);
  info->density_unit = 1;
  info->X_density = UINT16(s.dpiX);
  info->Y_density = UINT16(s.dpiY);
  info->dct_method = J_DCT_METHOD(s.dctMethod);
  info->optimize_coding = s.optimalHuffman ? TRUE : FALSE;
  info->smoothing_factor = s.smoothing;
  // TRUE forces baseline, keeping every quantization value within 1..255.
  jpeg_set_quality(info, s.quality, TRUE);
  // Only a YCbCr target gets the requested luma sampling; chroma stays 1x1. For example, {2,2}
  // gives 4:2:0.
  if (s.target == JCS_YCbCr) {
    info->comp_info[0].h_samp_factor = s.sampling.h;
    info->comp_info[0].v_samp_factor = s.sampling.v;
    for (int c = 1; c < 3; ++c) info->comp_info[c].h_samp_factor = info->comp_info[c].v_samp_factor = 1;
  }
  // The library leaves JFIF out for CMYK; readers that look for it still find it.
  if (s.target == JCS_CMYK) info->write_JFIF_header = TRUE;
  // Without the Adobe segment no reader takes the ink amounts for the
  // inverted form; the container that asks for them has no use for JFIF.
  if (s.inkCmyk && s.target == JCS_CMYK) info->write_Adobe_marker = info->write_JFIF_header = FALSE;
  // The progression script depends on the component count, so it is built only after the colour
  // space is fixed.
  if (s.progressive) jpeg_simple_progression(info);
  // TRUE writes complete tables. The markers must follow this call and come before the first
  // scanline, which is the order Run keeps.
  jpeg_start_compress(info, TRUE);
}

struct MarkersStep {
  jpeg_compress_struct* info;
  const MarkerList::Entry* entries;
  std::size_t count;
};

// Writes the entries in the order given. SegmentsToWrite has already dropped payloads above
// kMaxSegmentPayload, so the unsigned size fits a segment.
void WriteMarkersStep(void* context) {
  auto* step = static_cast<MarkersStep*>(context);
  for (std::size_t i = 0; i < step->count; ++i) {
    const MarkerList::Entry& entry = step->entries[i];
    jpeg_write_marker(step->info, entry.code, entry.bytes.data(), unsigned(entry.bytes.size()));
  }
}

struct RowStep {
  jpeg_compress_struct* info;
  JSAMPROW row;
};

void WriteRowStep(void* context) {
  auto* step = static_cast<RowStep*>(context);
  // One row per guarded call, so Run can check for aborts and report progress between rows.
  jpeg_write_scanlines(step->info, &step->row, 1);
}

// The context here is the compress struct itself rather than a step struct.
void FinishStep(void* context) { jpeg_finish_compress(static_cast<jpeg_compress_struct*>(context)); }

// ---- the writer

J_COLOR_SPACE TargetSpace(int recordSpace) {
  // Record values outside the four listed fall back to an RGB target.
  switch (recordSpace) {
    case image::jcsGray: return JCS_GRAYSCALE;
    case image::jcsYCbCr: return JCS_YCbCr;
    case image::jcsCMYK: return JCS_CMYK;
    case image::jcsYCbCrK: return JCS_YCCK;
    default: return JCS_RGB;
  }
}

// For example, 0 or -5 gives kDefaultDpi and 100000 gives 65535, which fits the 16-bit density
// fields.
int DensityOrDefault(int dpi) { return dpi <= 0 ? image::kDefaultDpi : std::min(dpi, 65535); }

Settings SettingsFrom(const IOParams& params, int width, int height, const JpegWriteOptions& options) {
  Settings s;
  s.inkCmyk = options.inkCmyk;
  s.width = width;
  s.height = height;
  s.target = TargetSpace(params.JpegColorSpace);
  // Both CMYK and YCCK targets take four-sample CMYK rows, which WriteRows makes from each BGR
  // row.
  s.cmykInput = s.target == JCS_CMYK || s.target == JCS_YCCK;
  s.dpiX = DensityOrDefault(params.DpiX());
  s.dpiY = DensityOrDefault(params.DpiY());
  // Out-of-range record values are pulled into range; for example, quality 0 becomes 1 and 150
  // becomes 100.
  s.dctMethod = std::clamp(params.JpegDCTMethod, 0, 2);
  s.optimalHuffman = params.JpegOptimalHuffman;
  s.smoothing = std::clamp(params.JpegSmoothing, 0, 100);
  s.quality = std::clamp(params.JpegQuality, 1, 100);
  s.sampling = image::LumaSampling(params.JpegChromaSubsampling);
  s.progressive = params.JpegProgressive;
  return s;
}

}  // namespace

// The segments in writing order: by code, ICC chunks by sequence, and the
// EXIF block as the first APP1 (readers expect it right after APP0). The
// library writes its own Adobe APP14, so a kept one is left out.
std::vector<MarkerList::Entry> detail::SegmentsToWrite(const MarkerList& kept) {
  // The sort works on a copy, so the caller's list keeps its own order.
  MarkerList sorted = kept;
  sorted.Sort();
  std::vector<MarkerList::Entry> entries;
  for (const MarkerList::Entry& entry : sorted.Entries())
    if (entry.code != kApp14 && entry.bytes.size() <= image::kMaxSegmentPayload) entries.push_back(entry);
  const auto firstApp1 =
      std::find_if(entries.begin(), entries.end(), [](const MarkerList::Entry& e) { return e.code == kApp1; });
  const auto exif = std::find_if(firstApp1, entries.end(), [](const MarkerList::Entry& e) {
    return e.code == kApp1 && metadata::IsExifPayload(e.bytes);
  });
  // Rotating moves the EXIF entry into the first APP1's slot and shifts the APP1s between them
  // back by one, so [XMP, EXIF] becomes [EXIF, XMP]. When no APP1 exists both iterators are end
  // and nothing moves. An EXIF entry already first is left where it is.
  if (exif != entries.end()) std::rotate(firstApp1, exif, exif + 1);
  return entries;
}

namespace {

class JpegWriter {
 public:
  JpegWriter(Stream& stream, IOParams& params, Progress& progress, const JpegWriteOptions& options = {})
      : params_(params), progress_(progress), options_(options), library_(stream, progress) {}

  // Steps run in a fixed order: create, configure and start, markers, rows, finish. Any library
  // error stops the run with FailFromLibrary, and a short write is checked only once everything
  // has been handed over.
  void Run(int width, int height, const RowSupplier& rows) {
    if (width <= 0 || height <= 0) {
      progress_.Fail(ErrorKind::Corrupt, "no picture to save");
      return;
    }
    if (!library_.Create()) {
      library_.FailFromLibrary(progress_);
      return;
    }
    if (progress_.Aborting()) return;
    const Settings settings = SettingsFrom(params_, width, height, options_);
    ConfigureStep configure{&library_.info, &settings};
    if (!library_.Run(ConfigureAndStartStep, &configure)) {
      library_.FailFromLibrary(progress_);
      return;
    }
    // The vector must stay alive until the markers step is done, because the step holds only its
    // data pointer.
    const std::vector<MarkerList::Entry> segments = SegmentsToWrite(params_.JpegMarkers);
    MarkersStep markers{&library_.info, segments.data(), segments.size()};
    if (!library_.Run(WriteMarkersStep, &markers)) {
      library_.FailFromLibrary(progress_);
      return;
    }
    if (!WriteRows(width, height, rows, settings)) return;
    if (!library_.Run(FinishStep, &library_.info)) {
      library_.FailFromLibrary(progress_);
      return;
    }
    // The last bytes reach the stream inside jpeg_finish_compress, so a short write can only be
    // judged after finishing.
    ReportWriteFailure();
  }

 private:
  bool WriteRows(int width, int height, const RowSupplier& rows, const Settings& settings) {
    const bool cmykInput = settings.cmykInput;
    // A conversion buffer of width × 4 bytes is used only for CMYK or YCCK input; otherwise it
    // stays empty.
    std::vector<std::uint8_t> cmykRow(cmykInput ? std::size_t(width) * 4 : 0);
    // Run has already rejected a height of 0, so this division is defined.
    progress_.perRow = 100.0 / double(height);
    progress_.lastPercent = -1;
    RowStep step{&library_.info, nullptr};
    for (int y = 0; y < height; ++y) {
      if (progress_.Aborting()) {
        ReportWriteFailure();
        return false;
      }
      const std::uint8_t* row = rows(y);
      if (row == nullptr) {
        progress_.Fail(ErrorKind::Cancelled, "the picture's rows did not come");
        return false;
      }
      // The library only reads the row.
      step.row = const_cast<JSAMPROW>(row);
      if (cmykInput) {
        BgrToCmyk(row, cmykRow.data(), width);
        // Stores ink amounts by inverting each byte, so 0 becomes 255.
        if (settings.inkCmyk)
          for (std::uint8_t& byte : cmykRow) byte = std::uint8_t(~byte);
        step.row = cmykRow.data();
      }
      if (!library_.Run(WriteRowStep, &step)) {
        library_.FailFromLibrary(progress_);
        return false;
      }
      // Reports y + 1 rows as done.
      progress_.ReportRow(y + 1);
    }
    // Catches an abort raised while the last row was being written.
    if (progress_.Aborting()) {
      ReportWriteFailure();
      return false;
    }
    return true;
  }

  void ReportWriteFailure() {
    if (library_.WriteFailed()) progress_.Fail(ErrorKind::Io, "write error: the stream took fewer bytes than given");
  }

  IOParams& params_;
  Progress& progress_;
  // Held by value, so the default `{}` argument from the constructor does not dangle.
  JpegWriteOptions options_;
  Compressor library_;
};

}  // namespace

void WriteJpeg(Stream& stream, const ImageBuffer& image, IOParams& params, Progress& progress,
               const JpegWriteOptions& options) {
  // Points either at the caller's picture or at the local copy. The copy must outlive writer.Run,
  // because the row lambda captures only this pointer.
  const ImageBuffer* source = &image;
  ImageBuffer copy;
  // The writer reads each scanline as width × 3 blue-green-red bytes, so every other pixel format
  // is converted first.
  if (image.PixelFormat() != image::pf24RGB) {
    if (!image::ConvertImage(image, copy, image::pf24RGB)) {
      progress.Fail(ErrorKind::TooLarge, "cannot make a 24-bit copy of the picture to encode");
      return;
    }
    source = &copy;
  }
  JpegWriter writer(stream, params, progress, options);
  writer.Run(source->Width(), source->Height(), [source](int y) -> const std::uint8_t* { return source->Scanline(y); });
}

void WriteJpegRows(Stream& stream, int width, int height, const RowSupplier& rows, IOParams& params,
                   Progress& progress) {
  JpegWriter writer(stream, params, progress);
  writer.Run(width, height, rows);
}

void SaveJpeg(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress, const ExifCodec* exif) {
  // Changes the caller's buffer in place unless it is pf24RGB or pf1g. A pf1g buffer is then
  // copied to pf24RGB inside WriteJpeg.
  if (image.PixelFormat() != image::pf24RGB && image.PixelFormat() != image::pf1g)
    image.SetPixelFormat(image::pf24RGB);
  // Rebuilds the kept segments in params before writing, so SegmentsToWrite picks up the current
  // metadata.
  RebuildMetadataSegments(params, exif);
  WriteJpeg(stream, image, params, progress);
}

void SaveJpegWithStreamHeader(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
                              const ExifCodec* exif) {
  const std::int64_t start = stream.Position();
  // Zero bytes reserve room for the header, which can only be filled once the JPEG's length is
  // known.
  const std::uint8_t placeholder[kStreamHeaderSize] = {};
  if (!stream.WriteAll(placeholder, sizeof placeholder)) {
    progress.Fail(ErrorKind::Io, "write error");
    return;
  }
  SaveJpeg(stream, image, params, progress, exif);
  // After an abort the reserved header stays all zero.
  if (progress.Aborting()) return;
  const std::int64_t end = stream.Position();
  // Counts only the JPEG bytes after the header, so with the header at 0 and the stream ending at
  // kStreamHeaderSize + 5000, the length is 5000.
  const std::int64_t length = end - start - std::int64_t(kStreamHeaderSize);
  if (length < 0 || length > 0xFFFFFFFFll) {
    progress.Fail(ErrorKind::TooLarge, "JPEG too long for its stream header");
    return;
  }
  std::uint8_t header[kStreamHeaderSize] = {'J', 'F', 'I', 'F'};
  image::PutU32LE(header + 8, std::uint32_t(length));
  // Seeks back to write the finished header, then returns to the end so later writes follow the
  // JPEG.
  if (!stream.Seek(start) || !stream.WriteAll(header, sizeof header) || !stream.Seek(end))
    progress.Fail(ErrorKind::Io, "write error");
}

}  // namespace lumastamp::formats::jpeg

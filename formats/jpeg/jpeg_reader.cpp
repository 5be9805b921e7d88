// Reading JPEG files: the start-of-image search, the ICC pre-scan, header
// fields, scaled decoding row by row into the picture, the kept segments and
// the metadata parsed from them.
#include <algorithm>
#include <cmath>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_layout.h"
#include "formats/jpeg/jpeg_library.h"
#include "formats/metadata/exif.h"
#include "formats/metadata/iptc.h"
#include "image/size_guard.h"

namespace lumastamp::formats::jpeg {

namespace {

using image::ErrorKind;
using image::ImageBuffer;
using image::IOParams;
using image::PixelFormatCode;
using image::Progress;
using image::Stream;
using namespace detail;

// ---- library steps; each runs under RunGuarded, so nothing here owns anything

struct HeaderStep {
  jpeg_decompress_struct* info;
  bool tablesOnly;
};

void ReadHeaderStep(void* context) {
  auto* step = static_cast<HeaderStep*>(context);
  // Tables-only mode passes FALSE so an abbreviated stream with tables and no image is accepted;
  // the tables it loads stay in `info` for the image read that follows.
  if (step->tablesOnly) {
    jpeg_read_header(step->info, FALSE);
    return;
  }
  // Marker saving has to be requested before jpeg_read_header; a limit of 0xFFFF keeps every COM
  // and APP0 to APP15 segment whole, since no segment's data can be longer.
  jpeg_save_markers(step->info, JPEG_COM, 0xFFFF);
  for (int n = 0; n < 16; ++n) jpeg_save_markers(step->info, JPEG_APP0 + n, 0xFFFF);
  jpeg_read_header(step->info, TRUE);
}

void CalcOutputStep(void* context) { jpeg_calc_output_dimensions(static_cast<jpeg_decompress_struct*>(context)); }

void StartStep(void* context) { jpeg_start_decompress(static_cast<jpeg_decompress_struct*>(context)); }

void FinishStep(void* context) { jpeg_finish_decompress(static_cast<jpeg_decompress_struct*>(context)); }

struct RowStep {
  jpeg_decompress_struct* info;
  JSAMPROW row;
  JDIMENSION got;
};

// One row per call, so each row is guarded on its own; `got` holds the count the library returned,
// and DecodeRows stops on anything but 1.
void ReadRowStep(void* context) {
  auto* step = static_cast<RowStep*>(context);
  step->got = jpeg_read_scanlines(step->info, &step->row, 1);
}

// ---- the reader

struct ColorChoice {
  J_COLOR_SPACE output;
  int recordSpace;  // JpegColorSpace, -1 when the library's space is not one we know
  int samples;
};

// Picks the library's output space, the record's colour-space code and the sample count. YCCK
// comes out as CMYK through the library's own conversion. An unknown space keeps the file's space
// and reports -1, which TakeHeader turns into a failure unless only the header is read.
ColorChoice ChooseColors(J_COLOR_SPACE file, bool native) {
  switch (file) {
    // The library expands gray and orders colour as blue, green, red itself,
    // so rows arrive in the picture's own layout without a pass of ours.
    case JCS_GRAYSCALE: return {native ? JCS_GRAYSCALE : JCS_EXT_BGR, image::jcsGray, 1};
    case JCS_RGB: return {JCS_EXT_BGR, image::jcsRGB, 3};
    case JCS_YCbCr: return {JCS_EXT_BGR, image::jcsYCbCr, 3};
    case JCS_CMYK: return {JCS_CMYK, image::jcsCMYK, 4};
    case JCS_YCCK: return {JCS_CMYK, image::jcsYCbCrK, 4};
    default: return {file, -1, 0};
  }
}

// The scale denominator for JpegScale; 0 picks the largest reduction that
// still covers the requested size.
int ScaleDenominator(int scale, std::int64_t fileWidth, std::int64_t fileHeight, int wantWidth, int wantHeight) {
  // JpegScale codes 2, 3 and 4 map to the denominators 2, 4 and 8. For code 0 and a 4000 x 3000
  // file wanting 400 x 300, 8 gives 500 x 375, which covers it, so 8 is taken; wanting 600 x 400,
  // 8 gives 500, which is too narrow, and 4 gives 1000 x 750, so 4 is taken.
  switch (scale) {
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    case 0:
      if (wantWidth <= 0 || wantHeight <= 0) return 1;
      for (int n = 3; n > 0; --n)
        if (fileWidth / (1 << n) >= wantWidth && fileHeight / (1 << n) >= wantHeight) return 1 << n;
      return 1;
    default: return 1;
  }
}

class JpegReader {
 public:
  // `picture` is the buffer the rows fill, which the EXIF orientation
  // applies to; null when the rows stream elsewhere and the metadata is not
  // parsed.
  JpegReader(Stream& stream, image::RowSink& rows, ImageBuffer* picture, IOParams& params, Progress& progress,
             const JpegReadOptions& options)
      : stream_(stream),
        rows_(rows),
        picture_(picture),
        params_(params),
        progress_(progress),
        options_(options),
        library_(progress) {}

  int Run() {
    // The wanted size is saved first because the header and decoding steps overwrite Width and
    // Height in the record.
    const int wantWidth = params_.Width, wantHeight = params_.Height;
    params_.JpegWarningTotal = 0;
    params_.JpegWarningCode = 0;
    // Returns the count of rows delivered, which stays 0 on any early failure and on a header-only
    // read.
    if (!SeekStartOfImage()) return 0;
    if (options_.readIcc) {
      if (auto profile = ScanIccProfile(stream_)) {
        if (!image::CheckMetadataSize(profile->size(), progress_, "the ICC profile")) return 0;
        params_.IccProfile.Assign(std::move(*profile));
      }
    }
    if (!library_.Create()) {
      library_.FailFromLibrary(progress_);
      return 0;
    }
    // Finish still runs after a failed header, so warnings are recorded and unread bytes are
    // returned.
    if (!ReadHeader()) {
      Finish();
      return 0;
    }
    if (TakeHeader(wantWidth, wantHeight)) {
      if (options_.headerOnly) {
        // A header-only read reports the coded size, not the scaled output size.
        params_.Width = int(library_.info.image_width);
        params_.Height = int(library_.info.image_height);
      } else if (StartDecoding()) {
        DecodeRows();
      }
    }
    // Segments are collected even when TakeHeader or decoding failed, so what the header held is
    // still kept.
    CollectMarkers();
    Finish();
    // EXIF parsing writes into the picture, so it is skipped when rows stream to a sink without
    // one.
    if (options_.parseMetadata && picture_ != nullptr) ParseMetadata();
    return delivered_;
  }

 private:
  // Reads the search window plus the two bytes of the marker itself, then seeks to where the start
  // of image was found. On failure the stream is put back where it was.
  bool SeekStartOfImage() {
    const std::int64_t start = stream_.Position();
    std::uint8_t head[kSoiSearchPositions + 2];
    const std::size_t got = stream_.Read(head, sizeof head);
    const int offset = FindStartOfImage(std::span(head, got));
    if (offset < 0) {
      stream_.Seek(start);
      progress_.Fail(ErrorKind::Corrupt, "not a JPEG file: no start of image within the first 150 bytes");
      return false;
    }
    return stream_.Seek(start + offset);
  }

  bool ReadHeader() {
    jpeg_decompress_struct* info = &library_.info;
    // A separate tables stream is read first in tables-only mode, so the image stream may leave
    // its tables out; when it is the image stream itself, this step is skipped.
    if (options_.tables != nullptr && options_.tables != &stream_) {
      library_.Attach(*options_.tables);
      HeaderStep tables{info, true};
      if (!library_.Run(ReadHeaderStep, &tables)) {
        library_.FailFromLibrary(progress_);
        return false;
      }
    }
    library_.Attach(stream_);
    HeaderStep header{info, false};
    if (!library_.Run(ReadHeaderStep, &header)) {
      library_.FailFromLibrary(progress_);
      return false;
    }
    // `headerRead_` gates CollectMarkers, because the marker list exists only after a successful
    // header read.
    headerRead_ = true;
    return true;
  }

  // Fills the record from the header and sets the decoding parameters.
  bool TakeHeader(int wantWidth, int wantHeight) {
    jpeg_decompress_struct& info = library_.info;
    params_.BitsPerSample = 8;
    const ColorChoice colors = ChooseColors(info.jpeg_color_space, options_.nativePixelFormat);
    // For an unknown space, the output space, colour space and samples in the record are left
    // untouched.
    if (colors.recordSpace >= 0) {
      info.out_color_space = colors.output;
      params_.JpegColorSpace = colors.recordSpace;
      params_.SamplesPerPixel = colors.samples;
    }
    // A raw YCbCr request overrides the output space chosen above.
    if (options_.rawYCbCr) info.out_color_space = JCS_YCbCr;
    // Clamped to the three values 0 to 2 that the library's DCT method enum accepts.
    info.dct_method = J_DCT_METHOD(std::clamp(params_.JpegDCTMethod, 0, 2));

    // Units 0 and 1 are stored as they stand. Unit 2 is per centimetre and is converted to per
    // inch: 118 becomes 299.72, truncated to 299.
    if (info.density_unit == 0 || info.density_unit == 1) {
      params_.SetDpiX(info.X_density);
      params_.SetDpiY(info.Y_density);
    } else if (info.density_unit == 2) {
      params_.SetDpiX(int(std::trunc(info.X_density * 2.54)));
      params_.SetDpiY(int(std::trunc(info.Y_density * 2.54)));
    }
    params_.ColorMap.clear();
    params_.JpegProgressive = info.progressive_mode != 0;
    TakeQualityAndSampling();
    params_.OriginalWidth = int(info.image_width);
    params_.OriginalHeight = int(info.image_height);

    info.scale_num = 1;
    info.scale_denom = unsigned(
        ScaleDenominator(params_.JpegScale, info.image_width, info.image_height, wantWidth, wantHeight));
    params_.JpegScaleUsed = int(info.scale_denom);

    // The failure comes after every field is filled, so the record is complete even for an
    // unsupported space.
    if (colors.recordSpace < 0 && !options_.headerOnly) {
      progress_.Fail(ErrorKind::Unsupported, "JPEG with " + std::to_string(info.num_components) +
                                                 " components in an unknown colour space is not supported");
      return false;
    }
    return true;
  }

  // Luma is component 0's table; chroma component 1's when it has one of its own.
  void TakeQualityAndSampling() {
    const jpeg_decompress_struct& info = library_.info;
    if (info.num_components < 1) return;
    auto table = [&](int component) -> const JQUANT_TBL* {
      const int slot = info.comp_info[component].quant_tbl_no;
      return slot >= 0 && slot < NUM_QUANT_TBLS ? info.quant_tbl_ptrs[slot] : nullptr;
    };
    const JQUANT_TBL* luma = table(0);
    if (luma == nullptr) return;
    std::array<std::uint16_t, 64> lumaValues{}, chromaValues{};
    std::copy(luma->quantval, luma->quantval + 64, lumaValues.begin());
    std::optional<std::span<const std::uint16_t, 64>> chroma;
    if (info.num_components >= 3 && table(1) != nullptr && table(1) != luma) {
      std::copy(table(1)->quantval, table(1)->quantval + 64, chromaValues.begin());
      chroma = std::span<const std::uint16_t, 64>(chromaValues);
    }
    const QualityEstimate estimate = EstimateQuality(lumaValues, chroma);
    params_.JpegQualityEstimate = estimate.quality;
    params_.JpegQualityCustom = estimate.custom;
    // The code stays -1 unless the file is three-component YCbCr, and SamplingCode may still give
    // -1 for factors it cannot express.
    params_.JpegFileSampling = -1;
    if (info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) {
      auto factors = [&](int c) { return image::SamplingFactors{info.comp_info[c].h_samp_factor, info.comp_info[c].v_samp_factor}; };
      params_.JpegFileSampling = SamplingCode(factors(0), factors(1), factors(2));
    }
  }

  // Without the native format every picture is 24-bit; native output keeps gray as 8-bit and CMYK
  // as CMYK.
  PixelFormatCode BufferFormat() const {
    if (!options_.nativePixelFormat) return image::pf24RGB;
    switch (library_.info.out_color_space) {
      case JCS_GRAYSCALE: return image::pf8g;
      case JCS_CMYK: return image::pfCMYK;
      default: return image::pf24RGB;
    }
  }

  bool StartDecoding() {
    jpeg_decompress_struct* info = &library_.info;
    // Sizes first: starting the library allocates its buffers.
    if (!library_.Run(CalcOutputStep, info)) {
      library_.FailFromLibrary(progress_);
      return false;
    }
    const PixelFormatCode format = BufferFormat();
    if (!image::CheckPictureSize(info->output_width, info->output_height, progress_)) return false;
    // Every block is decoded whatever the output scale: the coded size counts.
    const std::uint64_t ratio = info->arith_code ? image::kJpegArithmeticMaxRatio : image::kJpegHuffmanMaxRatio;
    // The ratio compares coded pixels with the file's bytes, and arithmetic coding is allowed a
    // different ratio from Huffman.
    if (!image::CheckExpansion(std::uint64_t(info->image_width) * info->image_height, std::uint64_t(stream_.Size()),
                               ratio, progress_, "JPEG"))
      return false;
    if (!ImageBuffer::CanAllocate(info->output_width, info->output_height, format)) {
      progress_.Fail(ErrorKind::TooLarge, "not enough memory for a picture of " + std::to_string(info->output_width) +
                                              " x " + std::to_string(info->output_height) + " pixels");
      return false;
    }
    if (!library_.Run(StartStep, info)) {
      library_.FailFromLibrary(progress_);
      return false;
    }
    // `started_` tells Finish that the library has buffers to finish.
    started_ = true;
    params_.Width = int(info->output_width);
    params_.Height = int(info->output_height);
    if (const std::string refused = rows_.Start(params_.Width, params_.Height, format); !refused.empty()) {
      progress_.Fail(ErrorKind::TooLarge, refused);
      return false;
    }
    // CMYK output into a 24-bit picture decodes into a side buffer of 4 bytes per pixel and
    // converts from there. The byte swap applies only when YCbCr output was forced on an RGB-coded
    // file.
    cmykInto24_ = info->out_color_space == JCS_CMYK && format == image::pf24RGB;
    swapRgb_ = info->out_color_space == JCS_YCbCr && info->jpeg_color_space == JCS_RGB;
    invertNative_ = info->out_color_space == JCS_CMYK && format == image::pfCMYK && options_.invertCmyk;
    if (cmykInto24_) rowBuffer_.resize(std::size_t(info->output_width) * 4);
    // A negative line count asks for every row.
    requested_ = options_.linesToRead < 0 ? params_.Height : options_.linesToRead;
    progress_.perRow = 100.0 / double(params_.Height);
    progress_.lastPercent = -1;
    // Handing over zero rows lets the consumer refuse before any row is decoded.
    return HandOver(0);
  }

  // A consumer on another thread may be waiting for these rows.
  bool HandOver(int rows) {
    // Returns false when the sink reports it has stopped, which is recorded as a cancel.
    if (rows_.Done(rows)) return true;
    progress_.Fail(ErrorKind::Cancelled, "the writer stopped");
    return false;
  }

  void DecodeRows() {
    jpeg_decompress_struct* info = &library_.info;
    const int width = int(info->output_width);
    RowStep step{info, nullptr, 0};
    // The loop ends at the last output row, at the requested count, or on abort.
    while (info->output_scanline < info->output_height && delivered_ < requested_ && !progress_.Aborting()) {
      std::uint8_t* row = rows_.Row(delivered_);
      step.row = cmykInto24_ ? rowBuffer_.data() : row;
      if (!library_.Run(ReadRowStep, &step)) {
        library_.FailFromLibrary(progress_);
        break;
      }
      // A short read ends the loop without an error of its own; the shortfall check below reports
      // it as truncation.
      if (step.got != 1) break;
      if (cmykInto24_) {
        if (options_.invertCmyk)
          for (std::uint8_t& byte : rowBuffer_) byte = std::uint8_t(~byte);
        CmykToBgr(rowBuffer_.data(), row, width);
      } else if (swapRgb_) {
        for (int x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
      } else if (invertNative_) {
        // A CMYK picture keeps the inverted form (255 = no ink) too.
        for (std::uint8_t* p = row; p != row + std::size_t(width) * 4; ++p) *p = std::uint8_t(~*p);
      }
      ++delivered_;
      progress_.ReportRow(delivered_);
      if (!HandOver(delivered_)) break;
    }
    // A library error or a cancel has set the flag already; otherwise the
    // file simply had fewer rows than were asked for.
    if (delivered_ < requested_ && !progress_.Aborting())
      progress_.Fail(ErrorKind::Truncated, "only " + std::to_string(delivered_) + " of " +
                                               std::to_string(requested_) + " rows could be decoded");
  }

  // The segments in file order; the first APP0 is the JFIF header, which
  // the writer makes anew.
  void CollectMarkers() {
    // The list is cleared first, so segments from an earlier record never remain, even when no
    // header was read.
    params_.JpegMarkers.Clear();
    if (!headerRead_) return;
    bool skippedJfif = false;
    std::uint64_t kept = 0;
    for (jpeg_saved_marker_ptr marker = library_.info.marker_list; marker != nullptr; marker = marker->next) {
      // Only the first APP0 is dropped; any later APP0 is kept like other segments.
      if (marker->marker == JPEG_APP0 && !skippedJfif) {
        skippedJfif = true;
        continue;
      }
      // The segments travel with the record to the writer: together they
      // are held like one metadata block.
      kept += marker->data_length;
      // The total is checked as it grows, and going over empties the whole list instead of keeping
      // part of it.
      if (!image::CheckMetadataSize(kept, progress_, "the JPEG marker segments")) {
        params_.JpegMarkers.Clear();
        return;
      }
      params_.JpegMarkers.Append(std::uint8_t(marker->marker), std::span(marker->data, marker->data_length));
    }
  }

  void Finish() {
    // Finishing is skipped when nothing was started, when the read was aborted, or when only the
    // header was read.
    if (started_ && !progress_.Aborting() && !options_.headerOnly) {
      // An error while finishing (trailing junk) does not undo a good picture.
      library_.DetachProgress();
      library_.Run(FinishStep, &library_.info);
    }
    const jpeg_error_mgr& errors = library_.Errors().pub;
    if (errors.num_warnings > 0) {
      // The library counts warnings in a long, which is capped to fit the int field; the code is
      // that of the last message.
      params_.JpegWarningTotal = int(std::min<long>(errors.num_warnings, 0x7FFFFFFF));
      params_.JpegWarningCode = errors.msg_code;
    }
    // A picture that only looks whole: the rows the library could not
    // decode came out gray. Of no concern when only the header was read.
    if (!options_.headerOnly) {
      // Passes 0 rows when decoding never started, since the output height means nothing then.
      const std::string damage = DamageWarning(library_.Errors(), started_ ? long(library_.info.output_height) : 0);
      if (!damage.empty()) progress_.Warn(damage);
    }
    library_.ReturnUnreadBytes();
  }

  // Entries are visited in file order, and the first segment of each kind that parses wins. A
  // failed parse leaves its flag false, so a later segment of the same kind is still tried. IPTC
  // comes from APP13; EXIF and XMP come from APP1.
  void ParseMetadata() {
    const ExifCodec* exif = options_.exif;
    bool iptcFound = false, exifFound = false, xmpFound = false;
    for (const auto& entry : params_.JpegMarkers.Entries()) {
      if (!iptcFound && entry.code == kApp13) iptcFound = metadata::ParseIptc(entry.bytes, params_.IptcInfo);
      if (entry.code != kApp1) continue;
      if (!exifFound && exif != nullptr && exif->parse != nullptr && metadata::IsExifPayload(entry.bytes))
        exifFound = exif->parse(entry.bytes, params_, *picture_, options_.headerOnly);
      if (!xmpFound) {
        if (const auto start = XmpPacketStart(entry.bytes)) {
          params_.XmpPacket.assign(entry.bytes.begin() + std::ptrdiff_t(*start), entry.bytes.end());
          xmpFound = true;
        }
      }
    }
  }

  Stream& stream_;
  image::RowSink& rows_;
  // Null for streamed reads; ParseMetadata is only reached when it is set.
  ImageBuffer* picture_;
  IOParams& params_;
  Progress& progress_;
  const JpegReadOptions& options_;
  Decompressor library_;
  std::vector<std::uint8_t> rowBuffer_;
  bool headerRead_ = false;
  bool started_ = false;
  bool cmykInto24_ = false;
  bool invertNative_ = false;
  bool swapRgb_ = false;
  // Rows handed to the sink so far, which is also what Run returns.
  int delivered_ = 0;
  int requested_ = 0;
};

// JpegLoadExifThumbnail: the EXIF thumbnail stands in for the picture when
// the file has one; otherwise the picture is read as usual.
bool ReadExifThumbnailInstead(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
                              const ExifCodec* exif) {
  const std::int64_t start = stream.Position();
  const int width = params.Width, height = params.Height;
  // The thumbnail is cleared first, so one left from an earlier read cannot stand in.
  params.ExifThumbnail.reset();
  JpegReadOptions header;
  header.headerOnly = true;
  header.readIcc = false;
  header.exif = exif;
  {
    image::BufferRows rows(image);
    JpegReader reader(stream, rows, &image, params, progress, header);
    reader.Run();
  }
  // The stream is rewound either way, so a normal read that follows starts at the same spot.
  stream.Seek(start);
  if (params.ExifThumbnail && !params.ExifThumbnail->IsEmpty() && !progress.Aborting()) {
    image.Assign(*params.ExifThumbnail);
    params.Width = image.Width();
    params.Height = image.Height();
    return true;
  }
  // With no thumbnail, the caller's requested size is restored, and the original size fields are
  // set to it too.
  params.Width = width;
  params.Height = height;
  params.OriginalWidth = width;
  params.OriginalHeight = height;
  return false;
}

}  // namespace

int ReadJpeg(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
             const JpegReadOptions& options) {
  // Returns 0 when the thumbnail was taken, since no rows were decoded.
  if (params.GetExifThumbnail() && !options.headerOnly && options.parseMetadata &&
      ReadExifThumbnailInstead(stream, image, params, progress, options.exif))
    return 0;
  image::BufferRows rows(image);
  JpegReader reader(stream, rows, &image, params, progress, options);
  return reader.Run();
}

int ReadJpegRows(Stream& stream, image::RowSink& rows, IOParams& params, Progress& progress,
                 const JpegReadOptions& options) {
  JpegReadOptions streamed = options;
  // Metadata is never parsed here, because there is no picture for EXIF to apply to.
  streamed.parseMetadata = false;
  JpegReader reader(stream, rows, nullptr, params, progress, streamed);
  return reader.Run();
}

// A framed stream begins with a fixed-size header whose tag matches and whose little-endian 32-bit
// payload length sits at offset 8. On a match the stream stays after the header; otherwise it is
// rewound.
std::optional<std::int64_t> ReadStreamHeader(Stream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t header[kStreamHeaderSize];
  if (stream.Read(header, sizeof header) == sizeof header &&
      std::equal(header, header + sizeof kStreamHeaderTag, reinterpret_cast<const std::uint8_t*>(kStreamHeaderTag)))
    return std::int64_t(image::GetU32LE(header + 8));
  stream.Seek(start);
  return std::nullopt;
}

void LoadJpeg(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
              const image::ReadOptions& options, const ExifCodec* exif) {
  const std::int64_t start = stream.Position();
  const auto framedLength = ReadStreamHeader(stream);
  JpegReadOptions read;
  read.nativePixelFormat = params.NativePixelFormat;
  read.headerOnly = options.paramsOnly;
  read.exif = exif;
  ReadJpeg(stream, image, params, progress, read);
  // For a framed stream, the position moves to the end of the payload whatever the library read,
  // capped at the stream's size: starting at 100 with a length of 5000, it lands at 100 plus the
  // header size plus 5000.
  if (framedLength)
    stream.Seek(std::min(start + std::int64_t(kStreamHeaderSize) + *framedLength, stream.Size()));
}

// Only the start-of-image search within the given bytes decides; the stream size argument is not
// used.
bool IsJpeg(std::span<const std::uint8_t> head, std::int64_t) { return FindStartOfImage(head) >= 0; }

}  // namespace lumastamp::formats::jpeg

// The coefficient route. The coefficients of the MCU rows under the drawing
// are decoded from the scan alone where it allows (the splice, which copies
// every other MCU's bits as they stand), else the picture's coefficients
// are read whole (as a lossless transcoder does). The MCUs under the
// drawing, with one MCU of context around them, are cut out as a small JPEG of their own and decoded
// the ordinary way, so the pixels are those a full decode gives there (the
// smooth chroma upsampling sees the same neighbours). After the drawing,
// the MCUs are coded again as a small JPEG with the picture's own tables and
// sampling, and only the blocks whose pixels changed take the new
// coefficients. The library does every transform; nothing here reimplements
// a DCT or a colour conversion, so both directions match the adapter's.
#include "formats/jpeg/jpeg_patch.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_layout.h"
#include "formats/jpeg/jpeg_library.h"
#include "formats/jpeg/jpeg_splice.h"

namespace lumastamp::formats::jpeg {

namespace {

using image::ImageBuffer;
using image::IOParams;
using image::Progress;
using image::Stream;
using namespace detail;

// ---- library steps; each runs under RunGuarded, so nothing here owns anything

void ReadHeaderStep(void* context) { jpeg_read_header(static_cast<jpeg_decompress_struct*>(context), TRUE); }

struct CoefficientsStep {
  jpeg_decompress_struct* info;
  jvirt_barray_ptr* arrays;
};

void ReadCoefficientsStep(void* context) {
  auto* step = static_cast<CoefficientsStep*>(context);
  step->arrays = jpeg_read_coefficients(step->info);
}

struct BlockRowStep {
  j_common_ptr info;
  jvirt_barray_ptr array;
  JDIMENSION row;
  boolean writable;
  JBLOCKROW blocks;
};

void AccessBlockRowStep(void* context) {
  auto* step = static_cast<BlockRowStep*>(context);
  step->blocks = (*step->info->mem->access_virt_barray)(step->info, step->array, step->row, 1, step->writable)[0];
}

// A JPEG of `width` x `height` holding coefficients that the caller copies
// in after this step: same tables, sampling and colour space as `source`.
struct CoefficientJpegStep {
  jpeg_decompress_struct* source;
  jpeg_compress_struct* info;
  int width, height;
  const JDIMENSION* blocksWide;  // per component, rounded up to whole MCUs
  const JDIMENSION* blocksHigh;
  jvirt_barray_ptr arrays[MAX_COMPONENTS];
};

void StartCoefficientJpegStep(void* context) {
  auto* step = static_cast<CoefficientJpegStep*>(context);
  jpeg_compress_struct* info = step->info;
  jpeg_copy_critical_parameters(step->source, info);
  info->image_width = JDIMENSION(step->width);
  info->image_height = JDIMENSION(step->height);
  for (int c = 0; c < info->num_components; ++c)
    step->arrays[c] = (*info->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, TRUE,
                                                         step->blocksWide[c], step->blocksHigh[c],
                                                         JDIMENSION(info->comp_info[c].v_samp_factor));
  jpeg_write_coefficients(info, step->arrays);
}

void FinishCompressStep(void* context) { jpeg_finish_compress(static_cast<jpeg_compress_struct*>(context)); }

struct DecodeStep {
  jpeg_decompress_struct* info;
  J_COLOR_SPACE output;
  J_DCT_METHOD dct;
  JSAMPROW* rows;  // output_height rows of output_width x components bytes
};

void DecodePixelsStep(void* context) {
  auto* step = static_cast<DecodeStep*>(context);
  jpeg_decompress_struct* info = step->info;
  jpeg_read_header(info, TRUE);
  info->out_color_space = step->output;
  info->dct_method = step->dct;
  jpeg_start_decompress(info);
  while (info->output_scanline < info->output_height) {
    const JDIMENSION before = info->output_scanline;
    jpeg_read_scanlines(info, step->rows + before, info->output_height - before);
    if (info->output_scanline == before) break;
  }
  jpeg_finish_decompress(info);
}

struct EncodeStep {
  jpeg_decompress_struct* source;
  jpeg_compress_struct* info;
  int width, height;
  J_COLOR_SPACE input;
  int inputComponents;
  J_DCT_METHOD dct;
  JSAMPROW* rows;
};

void EncodePixelsStep(void* context) {
  auto* step = static_cast<EncodeStep*>(context);
  jpeg_compress_struct* info = step->info;
  jpeg_copy_critical_parameters(step->source, info);
  info->image_width = JDIMENSION(step->width);
  info->image_height = JDIMENSION(step->height);
  info->in_color_space = step->input;
  info->input_components = step->inputComponents;
  info->dct_method = step->dct;
  jpeg_start_compress(info, TRUE);
  while (info->next_scanline < info->image_height) {
    const JDIMENSION before = info->next_scanline;
    jpeg_write_scanlines(info, step->rows + before, info->image_height - before);
    if (info->next_scanline == before) break;
  }
  jpeg_finish_compress(info);
}

struct SegmentView {
  int code;
  const JOCTET* bytes;
  unsigned length;
};

struct OutputStep {
  jpeg_decompress_struct* source;
  jpeg_compress_struct* info;
  jvirt_barray_ptr* arrays;
  int dpiX, dpiY;
  bool progressive;
  bool optimize;
  const SegmentView* segments;
  std::size_t segmentCount;
};

bool SameTable(const JHUFF_TBL* a, const JHUFF_TBL* b) {
  if (a == nullptr || b == nullptr) return a == b;
  int symbols = 0;
  for (int i = 1; i <= 16; ++i) {
    if (a->bits[i] != b->bits[i]) return false;
    symbols += a->bits[i];
  }
  return std::equal(a->huffval, a->huffval + std::min(symbols, 256), b->huffval);
}

// Whether the source's Huffman tables are the library's standard ones; if
// not they were made for the picture, and standard tables would make the
// file grow.
bool StandardHuffmanTables(const jpeg_decompress_struct& source, const jpeg_compress_struct& standard) {
  for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
    if (source.dc_huff_tbl_ptrs[i] != nullptr && !SameTable(source.dc_huff_tbl_ptrs[i], standard.dc_huff_tbl_ptrs[i]))
      return false;
    if (source.ac_huff_tbl_ptrs[i] != nullptr && !SameTable(source.ac_huff_tbl_ptrs[i], standard.ac_huff_tbl_ptrs[i]))
      return false;
  }
  return true;
}

// The output's settings, as the writer makes them.
void SetUpOutput(OutputStep* step) {
  jpeg_compress_struct* info = step->info;
  jpeg_copy_critical_parameters(step->source, info);
  info->density_unit = 1;
  info->X_density = UINT16(step->dpiX);
  info->Y_density = UINT16(step->dpiY);
  // As the writer: readers that look for JFIF in CMYK files still find it.
  if (info->jpeg_color_space == JCS_CMYK) info->write_JFIF_header = TRUE;
  info->restart_interval = step->source->restart_interval;
  info->optimize_coding = step->optimize || !StandardHuffmanTables(*step->source, *info) ? TRUE : FALSE;
  if (step->progressive) jpeg_simple_progression(info);
}

void WriteSegments(OutputStep* step) {
  for (std::size_t i = 0; i < step->segmentCount; ++i)
    jpeg_write_marker(step->info, step->segments[i].code, step->segments[i].bytes, step->segments[i].length);
}

void StartOutputStep(void* context) {
  auto* step = static_cast<OutputStep*>(context);
  SetUpOutput(step);
  jpeg_write_coefficients(step->info, step->arrays);
  WriteSegments(step);
  jpeg_finish_compress(step->info);
}

// Only what the library writes ahead of the frame (start of image, JFIF and
// Adobe segments, as for the coded output) and the kept segments, flushed
// to the stream; the splicer writes the frame after them.
void WriteFileHeaderStep(void* context) {
  auto* step = static_cast<OutputStep*>(context);
  SetUpOutput(step);
  jpeg_compress_struct* info = step->info;
  // The library wants arrays to start; no block of them is ever coded.
  jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
  for (int c = 0; c < info->num_components; ++c) {
    const JDIMENSION rows = JDIMENSION(info->comp_info[c].v_samp_factor);
    arrays[c] = (*info->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, FALSE, 1, rows,
                                                   rows);
  }
  jpeg_write_coefficients(info, arrays);
  WriteSegments(step);
  (*info->dest->term_destination)(info);
}


// ---- block geometry

// Sampling of the picture's components and the MCU grid.
struct Geometry {
  int width = 0, height = 0;
  int components = 0;
  int maxH = 1, maxV = 1;
  int h[MAX_COMPONENTS] = {}, v[MAX_COMPONENTS] = {};

  int McuWidth() const { return DCTSIZE * maxH; }
  int McuHeight() const { return DCTSIZE * maxV; }
  // Pixels one block of component c covers.
  int BlockPixelsWide(int c) const { return DCTSIZE * maxH / h[c]; }
  int BlockPixelsHigh(int c) const { return DCTSIZE * maxV / v[c]; }
  // Blocks of component c over `pixels` from an MCU boundary.
  JDIMENSION BlocksWide(int c, int pixels) const {
    return JDIMENSION((std::int64_t(pixels) * h[c] + McuWidth() - 1) / McuWidth());
  }
  JDIMENSION BlocksHigh(int c, int pixels) const {
    return JDIMENSION((std::int64_t(pixels) * v[c] + McuHeight() - 1) / McuHeight());
  }
  // The first block of component c at an MCU-aligned pixel position.
  JDIMENSION BlockColumn(int c, int x) const { return JDIMENSION(x / McuWidth() * h[c]); }
  JDIMENSION BlockRow(int c, int y) const { return JDIMENSION(y / McuHeight() * v[c]); }
};

JDIMENSION RoundUp(JDIMENSION value, int multiple) {
  return (value + JDIMENSION(multiple) - 1) / JDIMENSION(multiple) * JDIMENSION(multiple);
}

// `area` grown by `mcus` whole MCUs on every side and out to MCU
// boundaries, within the picture.
PatchArea AlignToMcus(const PatchArea& area, const Geometry& g, int mcus) {
  const int mw = g.McuWidth(), mh = g.McuHeight();
  PatchArea out;
  out.left = std::max(0, (area.left / mw - mcus) * mw);
  out.top = std::max(0, (area.top / mh - mcus) * mh);
  out.right = int(std::min<std::int64_t>(g.width, (std::int64_t(area.right) / mw + 1 + mcus) * mw) - 1);
  out.bottom = int(std::min<std::int64_t>(g.height, (std::int64_t(area.bottom) / mh + 1 + mcus) * mh) - 1);
  return out;
}

// Which 8 x 8 cells of the redrawn part hold a changed pixel. The part starts
// on an MCU, so every block of every component covers whole cells, and a
// block asks a few cells instead of every pixel.
class ChangedCells {
 public:
  ChangedCells(int width, int height)
      : wide_((width + DCTSIZE - 1) / DCTSIZE),
        flags_(std::size_t(wide_) * std::size_t((height + DCTSIZE - 1) / DCTSIZE), 0) {}
  void Mark(int x, int y) { flags_[Cell(x / DCTSIZE, y / DCTSIZE)] = 1; }
  // The changed cells' bounds in pixels of the part; empty when nothing changed.
  PatchArea Bounds() const {
    PatchArea bounds;
    bounds.left = bounds.top = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < flags_.size(); ++i) {
      if (flags_[i] == 0) continue;
      const int cx = int(i % std::size_t(wide_)), cy = int(i / std::size_t(wide_));
      bounds.left = std::min(bounds.left, cx * DCTSIZE);
      bounds.right = std::max(bounds.right, cx * DCTSIZE + DCTSIZE - 1);
      bounds.top = std::min(bounds.top, cy * DCTSIZE);
      bounds.bottom = std::max(bounds.bottom, cy * DCTSIZE + DCTSIZE - 1);
    }
    return bounds;
  }
  // Pixels [x0, x1) x [y0, y1); empty when the block lies past the part.
  bool Any(int x0, int x1, int y0, int y1) const {
    if (x1 <= x0 || y1 <= y0) return false;
    for (int cy = y0 / DCTSIZE; cy <= (y1 - 1) / DCTSIZE; ++cy)
      for (int cx = x0 / DCTSIZE; cx <= (x1 - 1) / DCTSIZE; ++cx)
        if (flags_[Cell(cx, cy)] != 0) return true;
    return false;
  }

 private:
  std::size_t Cell(int cx, int cy) const { return std::size_t(cy) * std::size_t(wide_) + std::size_t(cx); }
  int wide_;
  std::vector<std::uint8_t> flags_;
};

constexpr std::int64_t kLargePicture = 4'000'000;
// Sources the splice holds in memory whole; a larger one is coded block by block.
constexpr std::int64_t kMaxSplicedSource = std::int64_t(1) << 30;

int DensityOrDefault(int dpi) { return dpi <= 0 ? image::kDefaultDpi : std::min(dpi, 65535); }

// ---- the route

class Patcher {
 public:
  Patcher(Stream& source, Stream& destination, IOParams& params, const PatchCallbacks& callbacks, Progress& progress,
          EntropyCoding coding, const ExifCodec* exif)
      : source_(source),
        destination_(destination),
        params_(params),
        callbacks_(callbacks),
        progress_(progress),
        coding_(coding),
        exif_(exif),
        library_(progress) {}

  PatchResult Run() {
    PatchResult result = Steps();
    // Damage the library stepped over while reading the blocks: the caller
    // decides whether a file with it may be written.
    if (const std::string damage = DamageWarning(library_.Errors(), 0); !damage.empty())
      result.warnings.push_back(damage);
    return result;
  }

 private:
  PatchResult Steps() {
    if (!OpenSource()) return std::move(result_);
    const bool readFirst = callbacks_.areaWouldWait && callbacks_.areaWouldWait();
    if (readFirst && !ReadBlocks()) return std::move(result_);
    std::optional<PatchArea> area = callbacks_.area ? callbacks_.area(geometry_.width, geometry_.height)
                                                    : std::optional<PatchArea>();
    if (!area) return Unsupported("the mark needs the whole picture");
    PatchArea clipped = *area;
    clipped.left = std::max(clipped.left, 0);
    clipped.top = std::max(clipped.top, 0);
    clipped.right = std::min(clipped.right, geometry_.width - 1);
    clipped.bottom = std::min(clipped.bottom, geometry_.height - 1);
    if (!clipped.Empty()) {
      // A mark over most of a large picture (tiles) is done faster by the
      // plain decode and encode than by the cut-outs.
      const PatchArea window = AlignToMcus(clipped, geometry_, 1);
      const std::int64_t windowPixels = std::int64_t(window.Width()) * window.Height();
      const std::int64_t pixels = std::int64_t(geometry_.width) * geometry_.height;
      if (pixels > kLargePicture && windowPixels * 2 > pixels)
        return Unsupported("the mark covers most of the picture");
      if (!ImageBuffer::CanAllocate(window.Width(), window.Height(), image::pf32RGB))
        return Unsupported("no memory for the part under the mark");
    }
    if (!readFirst && !ReadBlocks()) return std::move(result_);
    if (!clipped.Empty()) {
      result_.redrawn = AlignToMcus(clipped, geometry_, 0);
      if (!Redraw(result_.redrawn)) return std::move(result_);
    }
    if (!WriteOutput()) return std::move(result_);
    result_.outcome = PatchOutcome::Patched;
    return std::move(result_);
  }

  // Header and the checks that decide whether the route can be taken at all.
  bool OpenSource() {
    const std::int64_t start = source_.Position();
    std::uint8_t head[kSoiSearchPositions + 2];
    const std::size_t got = source_.Read(head, sizeof head);
    const int offset = FindStartOfImage(std::span(head, got));
    if (offset < 0) return Fail("not a JPEG file: no start of image within the first 150 bytes");
    source_.Seek(start + offset);
    if (!library_.Create()) return LibraryFailed(library_);
    const bool splice = SpliceAllowed() && HoldSource();
    library_.Attach(splice ? static_cast<Stream&>(*sourceMemory_) : source_);
    if (!library_.Run(ReadHeaderStep, &library_.info)) return LibraryFailed(library_);
    const jpeg_decompress_struct& info = library_.info;
    if (info.data_precision != 8) return Refuse(std::to_string(info.data_precision) + "-bit samples");
    switch (info.jpeg_color_space) {
      case JCS_GRAYSCALE:
      case JCS_RGB:
      case JCS_YCbCr:
      case JCS_CMYK:
      case JCS_YCCK: break;
      default: return Refuse("a colour space the reader does not know");
    }
    geometry_.width = int(info.image_width);
    geometry_.height = int(info.image_height);
    geometry_.components = info.num_components;
    geometry_.maxH = info.max_h_samp_factor;
    geometry_.maxV = info.max_v_samp_factor;
    for (int c = 0; c < info.num_components; ++c) {
      geometry_.h[c] = info.comp_info[c].h_samp_factor;
      geometry_.v[c] = info.comp_info[c].v_samp_factor;
      // The decoder cannot upsample fractional ratios either; the full route
      // reports that properly.
      if (geometry_.maxH % geometry_.h[c] != 0 || geometry_.maxV % geometry_.v[c] != 0)
        return Refuse("sampling factors that are not whole ratios");
    }
    cmyk_ = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    for (int c = 0; c < info.num_components; ++c)
      result_.blocksTotal += std::int64_t(info.comp_info[c].width_in_blocks) * info.comp_info[c].height_in_blocks;
    if (splice) {
      std::string note;
      splicer_ = ScanSplicer::Open(sourceBytes_, note);
      if (splicer_ && !splicer_->Agrees(info)) {
        splicer_.reset();
        note = "the headers read two ways disagree";
      }
      if (!splicer_) result_.spliceNote = note;
    }
    return true;
  }

  bool SpliceAllowed() {
    if (coding_ == EntropyCoding::CodeEveryBlock) result_.spliceNote = "every block is coded";
    else if (params_.JpegProgressive) result_.spliceNote = "the output is progressive";
    else if (params_.JpegOptimalHuffman) result_.spliceNote = "the output's Huffman tables are to be optimal";
    return result_.spliceNote.empty();
  }

  // The source from its start of image in memory, where the library reads
  // it too: the splice copies from it.
  bool HoldSource() {
    const std::int64_t remaining = source_.Size() - source_.Position();
    if (remaining <= 0 || remaining > kMaxSplicedSource) {
      result_.spliceNote = "the source is too large to hold";
      return false;
    }
    try {
      sourceBytes_.resize(std::size_t(remaining));
    } catch (const std::bad_alloc&) {
      result_.spliceNote = "no memory to hold the source";
      return false;
    }
    sourceBytes_.resize(source_.Read(sourceBytes_.data(), sourceBytes_.size()));
    sourceMemory_ = std::make_unique<image::MemoryStream>(std::span<const std::uint8_t>(sourceBytes_));
    return true;
  }

  void DropSplicer(const std::string& note) {
    splicer_.reset();
    result_.spliceNote = note;
  }

  // The splice needs only the entropy-coded structure here; the band's
  // coefficients are decoded once the mark's place is known.
  bool ReadBlocks() {
    if (splicer_) {
      std::string note;
      if (splicer_->Index(note)) return true;
      DropSplicer(note);
    }
    return ReadCoefficients();
  }

  bool ReadCoefficients() {
    CoefficientsStep read{&library_.info, nullptr};
    if (!library_.Run(ReadCoefficientsStep, &read) || read.arrays == nullptr) return LibraryFailed(library_);
    arrays_ = read.arrays;
    return true;
  }

  // A block row of component c of the picture: the splicer's band or the
  // library's arrays.
  JBLOCKROW SourceRow(int c, JDIMENSION row, bool writable) {
    if (splicer_) return splicer_->Row(c, row);
    return BlockRowOf(library_, arrays_[c], row, writable);
  }
  bool SourceRowFailed() {
    return splicer_ ? Fail("a block row outside the decoded band") : LibraryFailed(library_);
  }

  // Decodes, draws on and codes again the MCUs of `touched`.
  bool Redraw(const PatchArea& touched) {
    if (splicer_) {
      const PatchArea window = AlignToMcus(touched, geometry_, 1);
      std::string note;
      if (!splicer_->DecodeBand(window.top, window.bottom, note)) {
        DropSplicer(note);
        if (!ReadCoefficients()) return false;
      }
    }
    const int width = touched.Width(), height = touched.Height();
    if (!ImageBuffer::CanAllocate(width, height, image::pf24RGB)) return Fail("no memory for the part under the mark");
    const int channels = cmyk_ ? 4 : 3;
    const std::size_t rowBytes = std::size_t(width) * std::size_t(channels);
    std::vector<std::uint8_t> original(rowBytes * std::size_t(height));
    if (!DecodePart(touched, original, channels)) return false;

    ImageBuffer part;
    if (!part.Allocate(width, height, image::pf24RGB)) return Fail("no memory for the part under the mark");
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* samples = original.data() + rowBytes * std::size_t(y);
      if (cmyk_)
        CmykToBgr(samples, part.Scanline(y), width);
      else
        std::memcpy(part.Scanline(y), samples, rowBytes);
    }
    const std::string error = callbacks_.draw ? callbacks_.draw(part, geometry_.width, geometry_.height,
                                                                touched.left, touched.top)
                                              : std::string();
    if (!error.empty()) return Fail(error);
    if (part.Width() != width || part.Height() != height || part.PixelFormat() != image::pf24RGB)
      return Fail("the drawing changed the size or the format of the part");

    std::vector<std::uint8_t> drawn = original;
    ChangedCells changed(width, height);
    for (int y = 0; y < height; ++y) CompareRow(part, original, drawn, changed, y, width, channels);
    // The area under the mark is laid out for the notice's whole box, often
    // a strip across the picture; only the MCUs around the changed pixels
    // are coded again. A block, and the chroma averaging behind it, stays
    // inside its MCU, so its coefficients are those the whole part gives.
    const PatchArea bounds = changed.Bounds();
    if (bounds.Empty()) return true;
    PatchArea recoded;
    recoded.left = bounds.left / geometry_.McuWidth() * geometry_.McuWidth();
    recoded.top = bounds.top / geometry_.McuHeight() * geometry_.McuHeight();
    recoded.right = std::min(width, (bounds.right / geometry_.McuWidth() + 1) * geometry_.McuWidth()) - 1;
    recoded.bottom = std::min(height, (bounds.bottom / geometry_.McuHeight() + 1) * geometry_.McuHeight()) - 1;
    return RecodeChangedBlocks(touched, recoded, drawn, changed, channels);
  }

  // The drawn row in the samples the part is coded from; CMYK pixels the
  // drawing left alone keep their exact samples instead of a round trip
  // through blue, green, red.
  void CompareRow(const ImageBuffer& part, const std::vector<std::uint8_t>& original, std::vector<std::uint8_t>& drawn,
                  ChangedCells& changed, int y, int width, int channels) {
    const std::size_t rowStart = std::size_t(y) * std::size_t(width);
    const std::uint8_t* bgr = part.Scanline(y);
    std::uint8_t* out = drawn.data() + rowStart * std::size_t(channels);
    const std::uint8_t* in = original.data() + rowStart * std::size_t(channels);
    for (int x = 0; x < width; ++x, bgr += 3, in += channels, out += channels) {
      if (cmyk_) {
        std::uint8_t before[3];
        CmykToBgr(in, before, 1);
        if (std::memcmp(before, bgr, 3) == 0) continue;
        BgrToCmyk(bgr, out, 1);
      } else {
        if (std::memcmp(in, bgr, 3) == 0) continue;
        std::memcpy(out, bgr, 3);
      }
      changed.Mark(x, y);
    }
  }

  // The pixels of `touched` exactly as a full decode gives them: decoded
  // from a JPEG of the MCUs around it, so the upsampling has its context.
  bool DecodePart(const PatchArea& touched, std::vector<std::uint8_t>& samples, int channels) {
    const PatchArea window = AlignToMcus(touched, geometry_, 1);
    image::MemoryStream cut;
    if (!WriteWindow(window, cut)) return false;
    cut.Seek(0);
    bool aborting = false;
    Progress local(aborting);
    Decompressor decoder(local);
    if (!decoder.Create()) return LibraryFailed(decoder);
    decoder.Attach(cut);
    const std::size_t windowRow = std::size_t(window.Width()) * std::size_t(channels);
    std::vector<std::uint8_t> pixels(windowRow * std::size_t(window.Height()));
    std::vector<JSAMPROW> rows(std::size_t(window.Height()));
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = pixels.data() + windowRow * y;
    DecodeStep step{&decoder.info, cmyk_ ? JCS_CMYK : JCS_EXT_BGR, DctMethod(), rows.data()};
    if (!decoder.Run(DecodePixelsStep, &step)) return LibraryFailed(decoder);
    if (decoder.info.output_width != JDIMENSION(window.Width()) ||
        decoder.info.output_height != JDIMENSION(window.Height()))
      return Fail("the cut-out decoded to another size");
    const std::size_t rowBytes = std::size_t(touched.Width()) * std::size_t(channels);
    const std::size_t skip = std::size_t(touched.left - window.left) * std::size_t(channels);
    for (int y = 0; y < touched.Height(); ++y)
      std::memcpy(samples.data() + rowBytes * std::size_t(y), rows[std::size_t(touched.top - window.top + y)] + skip,
                  rowBytes);
    return true;
  }

  // The blocks of `window` as a JPEG of their own (baseline, standard tables).
  bool WriteWindow(const PatchArea& window, Stream& out) {
    bool aborting = false;
    Progress local(aborting);
    Compressor coder(out, local);
    if (!coder.Create()) return LibraryFailed(coder);
    JDIMENSION wide[MAX_COMPONENTS] = {}, high[MAX_COMPONENTS] = {};
    for (int c = 0; c < geometry_.components; ++c) {
      wide[c] = RoundUp(geometry_.BlocksWide(c, window.Width()), geometry_.h[c]);
      high[c] = RoundUp(geometry_.BlocksHigh(c, window.Height()), geometry_.v[c]);
    }
    CoefficientJpegStep start{&library_.info, &coder.info, window.Width(), window.Height(), wide, high, {}};
    if (!coder.Run(StartCoefficientJpegStep, &start)) return LibraryFailed(coder);
    for (int c = 0; c < geometry_.components; ++c) {
      const jpeg_component_info& comp = library_.info.comp_info[c];
      const JDIMENSION column = geometry_.BlockColumn(c, window.left), row0 = geometry_.BlockRow(c, window.top);
      // Blocks the picture has there; the rest of the rounded-up MCUs stays zero.
      const JDIMENSION count = std::min(wide[c], comp.width_in_blocks - column);
      const JDIMENSION rows = std::min(high[c], comp.height_in_blocks - row0);
      for (JDIMENSION r = 0; r < rows; ++r) {
        JBLOCKROW from = SourceRow(c, row0 + r, false);
        if (from == nullptr) return SourceRowFailed();
        JBLOCKROW to = BlockRowOf(coder, start.arrays[c], r, true);
        if (to == nullptr) return LibraryFailed(coder);
        std::memcpy(to, from + column, sizeof(JBLOCK) * count);
      }
    }
    if (!coder.Run(FinishCompressStep, &coder.info)) return LibraryFailed(coder);
    return !coder.WriteFailed() || Fail("cannot hold the cut-out in memory");
  }

  // Codes `recoded` (MCUs of the drawn part, in its pixels) with the
  // picture's tables and takes the new coefficients of every block that
  // covers a changed pixel.
  bool RecodeChangedBlocks(const PatchArea& touched, const PatchArea& recoded, std::vector<std::uint8_t>& drawn,
                           const ChangedCells& changed, int channels) {
    const int width = recoded.Width(), height = recoded.Height();
    image::MemoryStream coded;
    {
      bool aborting = false;
      Progress local(aborting);
      Compressor coder(coded, local);
      if (!coder.Create()) return LibraryFailed(coder);
      const std::size_t rowBytes = std::size_t(touched.Width()) * std::size_t(channels);
      const std::size_t skip = std::size_t(recoded.left) * std::size_t(channels);
      std::vector<JSAMPROW> rows(static_cast<std::size_t>(height));
      for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = drawn.data() + rowBytes * (std::size_t(recoded.top) + y) + skip;
      EncodeStep step{&library_.info, &coder.info, width, height, cmyk_ ? JCS_CMYK : JCS_EXT_BGR, channels,
                      DctMethod(), rows.data()};
      if (!coder.Run(EncodePixelsStep, &step)) return LibraryFailed(coder);
      if (coder.WriteFailed()) return Fail("cannot hold the coded part in memory");
    }
    coded.Seek(0);
    bool aborting = false;
    Progress local(aborting);
    Decompressor reader(local);
    if (!reader.Create()) return LibraryFailed(reader);
    reader.Attach(coded);
    if (!reader.Run(ReadHeaderStep, &reader.info)) return LibraryFailed(reader);
    CoefficientsStep read{&reader.info, nullptr};
    if (!reader.Run(ReadCoefficientsStep, &read) || read.arrays == nullptr) return LibraryFailed(reader);
    for (int c = 0; c < geometry_.components; ++c)
      if (!CopyChangedBlocks(c, touched, recoded, reader, read.arrays[c], changed)) return false;
    return true;
  }

  bool CopyChangedBlocks(int c, const PatchArea& touched, const PatchArea& recoded, Decompressor& reader,
                         jvirt_barray_ptr array, const ChangedCells& changed) {
    const int width = touched.Width(), height = touched.Height();
    const int bw = geometry_.BlockPixelsWide(c), bh = geometry_.BlockPixelsHigh(c);
    const jpeg_component_info& part = reader.info.comp_info[c];
    const JDIMENSION column = geometry_.BlockColumn(c, touched.left + recoded.left);
    const JDIMENSION row0 = geometry_.BlockRow(c, touched.top + recoded.top);
    for (JDIMENSION r = 0; r < part.height_in_blocks; ++r) {
      const int y0 = recoded.top + int(r) * bh, y1 = std::min(height, y0 + bh);
      JBLOCKROW from = nullptr, to = nullptr;
      for (JDIMENSION b = 0; b < part.width_in_blocks; ++b) {
        const int x0 = recoded.left + int(b) * bw, x1 = std::min(width, x0 + bw);
        if (!changed.Any(x0, x1, y0, y1)) continue;
        if (from == nullptr) {
          from = BlockRowOf(reader, array, r, false);
          if (from == nullptr) return LibraryFailed(reader);
          to = SourceRow(c, row0 + r, true);
          if (to == nullptr) return SourceRowFailed();
        }
        std::memcpy(to[column + b], from[b], sizeof(JBLOCK));
        ++result_.blocksRecoded;
      }
    }
    return true;
  }


  bool WriteOutput() {
    RebuildMetadataSegments(params_, exif_);
    const std::vector<image::MarkerList::Entry> kept = SegmentsToWrite(params_.JpegMarkers);
    std::vector<SegmentView> segments;
    for (const image::MarkerList::Entry& entry : kept)
      segments.push_back({entry.code, entry.bytes.data(), unsigned(entry.bytes.size())});
    if (splicer_) {
      std::string note;
      if (splicer_->Plan(note)) return WriteSpliced(segments);
      if (!CodeEveryBlockAfterAll(note)) return false;
    }
    Compressor writer(destination_, progress_);
    if (!writer.Create()) return LibraryFailed(writer);
    OutputStep step{&library_.info,
                    &writer.info,
                    arrays_,
                    DensityOrDefault(params_.DpiX()),
                    DensityOrDefault(params_.DpiY()),
                    params_.JpegProgressive,
                    params_.JpegOptimalHuffman,
                    segments.data(),
                    segments.size()};
    if (!writer.Run(StartOutputStep, &step)) return LibraryFailed(writer);
    if (writer.WriteFailed()) return Fail("write error: the stream took fewer bytes than given");
    return true;
  }

  bool WriteSpliced(const std::vector<SegmentView>& segments) {
    {
      Compressor writer(destination_, progress_);
      if (!writer.Create()) return LibraryFailed(writer);
      OutputStep step{&library_.info, &writer.info, nullptr, DensityOrDefault(params_.DpiX()),
                      DensityOrDefault(params_.DpiY()), false, false, segments.data(), segments.size()};
      if (!writer.Run(WriteFileHeaderStep, &step)) return LibraryFailed(writer);
      if (writer.WriteFailed()) return Fail("write error: the stream took fewer bytes than given");
    }
    if (!splicer_->Write(destination_)) return Fail("write error: the stream took fewer bytes than given");
    result_.spliced = true;
    result_.spliceNote.clear();
    return true;
  }

  // The source's tables cannot code the changed MCUs: the band's changes go
  // into the library's arrays and every block is coded, as without a splice.
  bool CodeEveryBlockAfterAll(const std::string& note) {
    const std::vector<ScanSplicer::ChangedBlock> changed = splicer_->ChangedBlocks();
    if (!ReadCoefficients()) return false;
    for (const ScanSplicer::ChangedBlock& block : changed) {
      JBLOCKROW to = BlockRowOf(library_, arrays_[block.component], block.row, true);
      if (to == nullptr) return LibraryFailed(library_);
      std::memcpy(to[block.column], *block.coefficients, sizeof(JBLOCK));
    }
    DropSplicer(note);
    return true;
  }

  J_DCT_METHOD DctMethod() const { return J_DCT_METHOD(std::clamp(params_.JpegDCTMethod, 0, 2)); }

  template <typename Library>
  static JBLOCKROW BlockRowOf(Library& library, jvirt_barray_ptr array, JDIMENSION row, bool writable) {
    BlockRowStep step{reinterpret_cast<j_common_ptr>(&library.info), array, row, writable ? TRUE : FALSE, nullptr};
    return library.Run(AccessBlockRowStep, &step) ? step.blocks : nullptr;
  }

  bool Fail(const std::string& reason) {
    result_.outcome = PatchOutcome::Failed;
    result_.reason = reason;
    return false;
  }
  bool Refuse(const std::string& reason) {
    result_.outcome = PatchOutcome::Unsupported;
    result_.reason = reason;
    return false;
  }
  PatchResult Unsupported(const std::string& reason) {
    Refuse(reason);
    return std::move(result_);
  }
  bool LibraryFailed(const ErrorManager& errors) {
    return Fail("the JPEG library stopped: " + LibraryMessage(errors.pub, errors.code));
  }
  template <typename Library>
  bool LibraryFailed(const Library& library) {
    return LibraryFailed(library.Errors());
  }
  template <typename Library>
  PatchResult LibraryFailure(const Library& library) {
    LibraryFailed(library);
    return std::move(result_);
  }

  Stream& source_;
  Stream& destination_;
  IOParams& params_;
  const PatchCallbacks& callbacks_;
  Progress& progress_;
  EntropyCoding coding_;
  const ExifCodec* exif_;  // rebuilds the EXIF segment; null keeps the loaded one
  std::vector<std::uint8_t> sourceBytes_;
  std::unique_ptr<image::MemoryStream> sourceMemory_;
  Decompressor library_;
  std::unique_ptr<ScanSplicer> splicer_;
  jvirt_barray_ptr* arrays_ = nullptr;
  Geometry geometry_;
  bool cmyk_ = false;
  PatchResult result_;
};

}  // namespace

PatchResult PatchJpeg(Stream& source, Stream& destination, IOParams& params, const PatchCallbacks& callbacks,
                      Progress& progress, EntropyCoding coding, const ExifCodec* exif) {
  Patcher patcher(source, destination, params, callbacks, progress, coding, exif);
  return patcher.Run();
}

}  // namespace lumastamp::formats::jpeg

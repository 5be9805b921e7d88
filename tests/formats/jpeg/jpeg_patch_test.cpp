// The coefficient route against the full decode of the same file: blocks
// outside the redrawn MCUs keep their coefficients, pixels there stay as
// they were, the redrawn part is no worse than one re-encode at the
// source's own tables (Pillow makes that reference), and every corpus
// variant comes out readable by Pillow and djpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "formats/jpeg/jpeg_library.h"
#include "formats/jpeg/jpeg_patch.h"
#include "jpeg_test_support.h"

namespace lumastamp::formats::jpeg::testing {
namespace {

// ---- coefficients of a whole file, read through the adapter's library owners

struct Component {
  int h = 0, v = 0;
  JDIMENSION wide = 0, high = 0;
  std::vector<JCOEF> coefficients;  // DCTSIZE2 per block, rows of blocks
  const JCOEF* At(JDIMENSION x, JDIMENSION y) const { return &coefficients[(std::size_t(y) * wide + x) * DCTSIZE2]; }
};

struct Coefficients {
  bool ok = false;
  int maxH = 1, maxV = 1;
  bool progressive = false;
  unsigned restartInterval = 0;
  std::vector<Component> components;
};

struct ReadAll {
  jpeg_decompress_struct* info;
  Coefficients* out;
};

Coefficients ReadCoefficients(const Bytes& bytes) {
  image::MemoryStream stream{std::span<const std::uint8_t>(bytes)};
  bool aborting = false;
  image::Progress progress(aborting);
  detail::Decompressor library(progress);
  Coefficients result;
  if (!library.Create()) return result;
  library.Attach(stream);
  ReadAll step{&library.info, &result};
  result.ok = library.Run(
      [](void* context) {
        auto* s = static_cast<ReadAll*>(context);
        jpeg_read_header(s->info, TRUE);
        jvirt_barray_ptr* arrays = jpeg_read_coefficients(s->info);
        s->out->maxH = s->info->max_h_samp_factor;
        s->out->maxV = s->info->max_v_samp_factor;
        s->out->progressive = s->info->progressive_mode != 0;
        s->out->restartInterval = s->info->restart_interval;
        for (int c = 0; c < s->info->num_components; ++c) {
          const jpeg_component_info& comp = s->info->comp_info[c];
          Component component{comp.h_samp_factor, comp.v_samp_factor, comp.width_in_blocks, comp.height_in_blocks, {}};
          component.coefficients.resize(std::size_t(comp.width_in_blocks) * comp.height_in_blocks * DCTSIZE2);
          for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
            JBLOCKARRAY row = (*s->info->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(s->info), arrays[c],
                                                                  y, 1, FALSE);
            std::memcpy(&component.coefficients[std::size_t(y) * comp.width_in_blocks * DCTSIZE2], row[0],
                        sizeof(JBLOCK) * comp.width_in_blocks);
          }
          s->out->components.push_back(std::move(component));
        }
      },
      &step);
  return result;
}

// Whether block (x, y) of component c lies in the pixel rectangle `area`.
bool BlockInside(const Coefficients& k, int c, JDIMENSION x, JDIMENSION y, const PatchArea& area) {
  const int bw = 8 * k.maxH / k.components[std::size_t(c)].h, bh = 8 * k.maxV / k.components[std::size_t(c)].v;
  return int(x) * bw >= area.left && int(x) * bw <= area.right && int(y) * bh >= area.top &&
         int(y) * bh <= area.bottom;
}

// ---- the drawing: the colours inverted inside a rectangle

void InvertInside(image::ImageBuffer& picture, const PatchArea& area, int left, int top) {
  for (int y = 0; y < picture.Height(); ++y) {
    std::uint8_t* row = picture.Scanline(y);
    for (int x = 0; x < picture.Width(); ++x) {
      const int px = left + x, py = top + y;
      if (px < area.left || px > area.right || py < area.top || py > area.bottom) continue;
      for (int ch = 0; ch < 3; ++ch) row[3 * x + ch] = std::uint8_t(255 - row[3 * x + ch]);
    }
  }
}

struct Patched {
  PatchResult result;
  Bytes bytes;
};

Patched Patch(const Bytes& source, std::optional<PatchArea> mark) {
  ReadResult header = ReadBytes(source, JpegReadOptions{.headerOnly = true});
  image::MemoryStream in{std::span<const std::uint8_t>(source)};
  image::MemoryStream out;
  bool aborting = false;
  image::Progress progress(aborting);
  PatchCallbacks callbacks;
  callbacks.area = [mark](int, int) { return mark; };
  callbacks.draw = [mark](image::ImageBuffer& part, int, int, int left, int top) {
    InvertInside(part, *mark, left, top);
    return std::string();
  };
  Patched patched;
  patched.result = PatchJpeg(in, out, header.params, callbacks, progress);
  patched.bytes = out.TakeBytes();
  return patched;
}

// Sum of squared differences and the count, over the pixels of `area`
// (which must lie inside both pictures).
double Rms(const image::ImageBuffer& a, const image::ImageBuffer& b, const PatchArea& area) {
  double sum = 0;
  long long count = 0;
  for (int y = area.top; y <= area.bottom; ++y)
    for (int x = area.left; x <= area.right; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const double d = double(a.Scanline(y)[3 * x + ch]) - double(b.Scanline(y)[3 * x + ch]);
        sum += d * d;
        ++count;
      }
  return count > 0 ? std::sqrt(sum / double(count)) : 0.0;
}

// RMS error over `area` of the expected picture coded once with the source's
// quantization tables and sampling, by Pillow.
double ReferenceRecodeRms(const image::ImageBuffer& expected, const std::string& sourcePath, const PatchArea& area) {
  Bytes ppm = ToBytes("P6\n" + std::to_string(expected.Width()) + " " + std::to_string(expected.Height()) + "\n255\n");
  for (int y = 0; y < expected.Height(); ++y) {
    const std::uint8_t* row = expected.Scanline(y);
    for (int x = 0; x < expected.Width(); ++x) ppm.insert(ppm.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  const std::string ppmPath = TempPath("patch-expected.ppm");
  WriteFileBytes(ppmPath, ppm);
  static const char* kScript = R"(
import io, sys
import numpy as np
from PIL import Image, JpegImagePlugin
expected = Image.open(sys.argv[1]).convert('RGB')
source = Image.open(sys.argv[2])
l, t, r, b = map(int, sys.argv[3:7])
buf = io.BytesIO()
picture = expected.convert(source.mode) if source.mode in ('L', 'CMYK') else expected
options = {'qtables': source.quantization}
if source.mode == 'RGB':
    options['subsampling'] = JpegImagePlugin.get_sampling(source)
picture.save(buf, 'JPEG', **options)
again = np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert('RGB'), dtype=float)[t:b+1, l:r+1]
want = np.asarray(expected, dtype=float)[t:b+1, l:r+1]
print(float(np.sqrt(np.mean((again - want) ** 2))))
)";
  bool ok = false;
  const std::string out = RunPython(kScript, {ppmPath, sourcePath, std::to_string(area.left), std::to_string(area.top),
                                              std::to_string(area.right), std::to_string(area.bottom)},
                                    &ok);
  EXPECT_TRUE(ok) << out;
  return ok ? std::stod(out) : 0.0;
}

struct RecodeStep {
  jpeg_decompress_struct* source;
  jpeg_compress_struct* info;
  JSAMPROW* rows;
};

// Pillow cannot code CMYK with the source's own sampling, so the CMYK
// reference is the expected picture coded whole by the library with the
// source's tables, sampling and colour space, then read by the adapter.
double WholeRecodeRms(const Bytes& source, const image::ImageBuffer& expected, const PatchArea& area) {
  image::MemoryStream in{std::span<const std::uint8_t>(source)};
  image::MemoryStream out;
  bool aborting = false;
  image::Progress progress(aborting);
  {
    detail::Decompressor reader(progress);
    detail::Compressor writer(out, progress);
    if (!reader.Create() || !writer.Create()) return -1;
    reader.Attach(in);
    const int width = expected.Width();
    std::vector<std::uint8_t> cmyk(std::size_t(width) * 4 * std::size_t(expected.Height()));
    std::vector<JSAMPROW> rows;
    for (int y = 0; y < expected.Height(); ++y) {
      rows.push_back(cmyk.data() + std::size_t(y) * std::size_t(width) * 4);
      BgrToCmyk(expected.Scanline(y), rows.back(), width);
    }
    RecodeStep step{&reader.info, &writer.info, rows.data()};
    const bool ok = writer.Run(
        [](void* context) {
          auto* s = static_cast<RecodeStep*>(context);
          jpeg_read_header(s->source, TRUE);
          jpeg_copy_critical_parameters(s->source, s->info);
          s->info->in_color_space = JCS_CMYK;
          s->info->input_components = 4;
          jpeg_start_compress(s->info, TRUE);
          while (s->info->next_scanline < s->info->image_height)
            jpeg_write_scanlines(s->info, s->rows + s->info->next_scanline,
                                 s->info->image_height - s->info->next_scanline);
          jpeg_finish_compress(s->info);
        },
        &step);
    if (!ok) return -1;
  }
  const ReadResult again = ReadBytes(out.Bytes());
  return again.aborting ? -1 : Rms(*again.image, expected, area);
}

struct PatchCase {
  const char* file;
  bool subsampledChroma;  // smooth upsampling reaches one pixel past the redrawn MCUs
};

std::ostream& operator<<(std::ostream& os, const PatchCase& c) { return os << c.file; }

const PatchCase kCases[] = {
    {"16bit-qtables.jpg", true},   {"BlueSquare.jpg", true},      {"Canon_40D.jpg", false},
    {"cat.jpg", true},             {"grayscale_16x24_sampling2x2.jpg", false},
    {"iptc.jpg", false},           {"jpg-cmyk-1.jpg", false},     {"jpg-cmyk-2.jpg", true},
    {"jpg-gray.jpg", false},       {"jpg-progressive.jpg", true}, {"jpg-size-17x17.jpg", true},
    {"jpg-size-1x1.jpg", true},    {"landscape_6.jpg", true},     {"mjpeg.jpg", true},
    {"non-interleaved-mcu.jpg", true}, {"portrait_2.jpg", true},  {"restarts.jpg", false},
    {"rgb.jpg", false},            {"testimgari.jpg", true},      {"testorig.jpg", true},
};

class JpegPatchCorpusTest : public ::testing::TestWithParam<PatchCase> {};

TEST_P(JpegPatchCorpusTest, ChangesOnlyTheBlocksUnderTheMark) {
  const std::string path = CorpusPath("jpeg/" + std::string(GetParam().file));
  const Bytes source = ReadFileBytes(path);
  ReadResult full = ReadBytes(source);
  ASSERT_FALSE(full.aborting) << full.message;
  const int W = full.image->Width(), H = full.image->Height();
  // Off the MCU grid on every side, so rounding out matters.
  const PatchArea mark{W / 3, H / 2, std::min(W - 1, W / 3 + W / 4 + 1), std::min(H - 1, H / 2 + H / 5 + 2)};
  const Patched patched = Patch(source, mark);
  ASSERT_EQ(patched.result.outcome, PatchOutcome::Patched) << patched.result.reason;
  const PatchArea& redrawn = patched.result.redrawn;
  EXPECT_LE(redrawn.left, mark.left);
  EXPECT_LE(redrawn.top, mark.top);
  EXPECT_GE(redrawn.right, mark.right);
  EXPECT_GE(redrawn.bottom, mark.bottom);
  EXPECT_GT(patched.result.blocksRecoded, 0);

  const Coefficients before = ReadCoefficients(source), after = ReadCoefficients(patched.bytes);
  ASSERT_TRUE(before.ok && after.ok);
  ASSERT_EQ(before.components.size(), after.components.size());
  EXPECT_EQ(after.progressive, before.progressive);
  EXPECT_EQ(after.restartInterval, before.restartInterval);
  long long outsideDiffering = 0;
  for (std::size_t c = 0; c < before.components.size(); ++c) {
    const Component& a = before.components[c];
    const Component& b = after.components[c];
    ASSERT_EQ(a.h, b.h);
    ASSERT_EQ(a.v, b.v);
    ASSERT_EQ(a.wide, b.wide);
    ASSERT_EQ(a.high, b.high);
    for (JDIMENSION y = 0; y < a.high; ++y)
      for (JDIMENSION x = 0; x < a.wide; ++x)
        if (!BlockInside(before, int(c), x, y, redrawn) && std::memcmp(a.At(x, y), b.At(x, y), sizeof(JBLOCK)) != 0)
          ++outsideDiffering;
  }
  EXPECT_EQ(outsideDiffering, 0);

  ReadResult result = ReadBytes(patched.bytes);
  ASSERT_FALSE(result.aborting) << result.message;
  ASSERT_EQ(result.image->Width(), W);
  ASSERT_EQ(result.image->Height(), H);
  const int reach = GetParam().subsampledChroma ? 1 : 0;
  long long outsidePixels = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool near = x >= redrawn.left - reach && x <= redrawn.right + reach && y >= redrawn.top - reach &&
                        y <= redrawn.bottom + reach;
      if (!near && std::memcmp(full.image->Scanline(y) + 3 * x, result.image->Scanline(y) + 3 * x, 3) != 0)
        ++outsidePixels;
    }
  EXPECT_EQ(outsidePixels, 0);

  // Inside: the mark as drawn on the full decode, coded once.
  InvertInside(*full.image, mark, 0, 0);
  const double ours = Rms(*result.image, *full.image, redrawn);
  const double reference = full.params.SamplesPerPixel == 4 ? WholeRecodeRms(source, *full.image, redrawn)
                                                             : ReferenceRecodeRms(*full.image, path, redrawn);
  ASSERT_GE(reference, 0.0);
  EXPECT_LE(ours, reference * 1.1 + 0.5) << "reference " << reference;

  const std::string outPath = TempPath(std::string("patched-") + GetParam().file);
  WriteFileBytes(outPath, patched.bytes);
  EXPECT_EQ(DecodeWithPillow(outPath, true).error, "");
  int status = -1;
  test_support::RunCommand("djpeg -outfile /dev/null '" + outPath + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Corpus, JpegPatchCorpusTest, ::testing::ValuesIn(kCases));

TEST(JpegPatchTest, EmptyMarkCopiesEveryCoefficient) {
  const Bytes source = ReadFileBytes(CorpusPath("jpeg/portrait_2.jpg"));
  const Patched patched = Patch(source, PatchArea{});
  ASSERT_EQ(patched.result.outcome, PatchOutcome::Patched) << patched.result.reason;
  EXPECT_EQ(patched.result.blocksRecoded, 0);
  const Coefficients before = ReadCoefficients(source), after = ReadCoefficients(patched.bytes);
  ASSERT_TRUE(before.ok && after.ok);
  for (std::size_t c = 0; c < before.components.size(); ++c)
    EXPECT_EQ(before.components[c].coefficients, after.components[c].coefficients) << c;
}

TEST(JpegPatchTest, MarkNeedingTheWholePictureIsRefusedBeforeWriting) {
  const Bytes source = ReadFileBytes(CorpusPath("jpeg/testorig.jpg"));
  const Patched patched = Patch(source, std::nullopt);
  EXPECT_EQ(patched.result.outcome, PatchOutcome::Unsupported);
  EXPECT_NE(patched.result.reason, "");
  EXPECT_TRUE(patched.bytes.empty());

  // Tiles over most of a large picture: the plain decode and encode is faster.
  image::IOParams params;
  const WriteResult large = WriteBytes(*MakePicture(2400, 2000), params);
  const Patched tiled = Patch(large.bytes, PatchArea{0, 0, 2399, 1500});
  EXPECT_EQ(tiled.result.outcome, PatchOutcome::Unsupported);
  EXPECT_EQ(tiled.result.reason, "the mark covers most of the picture");
  EXPECT_TRUE(tiled.bytes.empty());
}

TEST(JpegPatchTest, KeepsTheSegmentsTheWriterWouldWrite) {
  const Bytes source = ReadFileBytes(CorpusPath("jpeg/iptc.jpg"));
  const Patched patched = Patch(source, PatchArea{0, 0, 9, 9});
  ASSERT_EQ(patched.result.outcome, PatchOutcome::Patched) << patched.result.reason;
  ReadResult full = ReadBytes(source);
  const WriteResult saved = SaveBytes(*full.image, full.params);
  const auto ours = MetadataSegments(patched.bytes), theirs = MetadataSegments(saved.bytes);
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].code, theirs[i].code) << i;
    EXPECT_EQ(ours[i].payload, theirs[i].payload) << i;
  }
}

TEST(JpegPatchTest, BrokenSourcesFailCleanly) {
  const Patched noScan = Patch(ReadFileBytes(CorpusPath("jpeg/bad/missing-sos.jpg")), PatchArea{0, 0, 40, 40});
  EXPECT_EQ(noScan.result.outcome, PatchOutcome::Failed);
  EXPECT_NE(noScan.result.reason, "");
  const Patched overflow =
      Patch(ReadFileBytes(CorpusPath("jpeg/bad/derive-huffman-codes-overflow.jpg")), PatchArea{0, 0, 40, 40});
  if (overflow.result.outcome != PatchOutcome::Patched) {
    EXPECT_NE(overflow.result.reason, "");
  }
  Bytes truncated = ReadFileBytes(CorpusPath("jpeg/landscape_6.jpg"));
  truncated.resize(truncated.size() / 3);
  const Patched patched = Patch(truncated, PatchArea{10, 500, 200, 560});
  if (patched.result.outcome == PatchOutcome::Patched) {
    EXPECT_EQ(DecodeBytesWithPillow(patched.bytes, true).error, "");
  }
}

}  // namespace
}  // namespace lumastamp::formats::jpeg::testing

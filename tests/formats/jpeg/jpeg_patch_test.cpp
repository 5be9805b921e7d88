// The coefficient route against the full decode of the same file: blocks
// outside the redrawn MCUs keep their coefficients, pixels there stay as
// they were, the redrawn part is no worse than one re-encode at the
// source's own tables (Pillow makes that reference), and every corpus
// variant comes out readable by Pillow and djpeg.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

#include "formats/jpeg/jpeg_bits.h"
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

Patched Patch(const Bytes& source, std::optional<PatchArea> mark,
              EntropyCoding coding = EntropyCoding::SpliceWherePossible) {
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
  patched.result = PatchJpeg(in, out, header.params, callbacks, progress, coding);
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

// ---- the spliced entropy-coded data against every block coded by the library

// The two routes hold the same coefficient in every block of the picture.
void ExpectSameCoefficients(const Bytes& spliced, const Bytes& coded) {
  const Coefficients a = ReadCoefficients(spliced), b = ReadCoefficients(coded);
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(a.components.size(), b.components.size());
  for (std::size_t c = 0; c < a.components.size(); ++c) {
    ASSERT_EQ(a.components[c].coefficients.size(), b.components[c].coefficients.size()) << c;
    long long differing = 0;
    for (std::size_t i = 0; i < a.components[c].coefficients.size(); i += DCTSIZE2)
      if (std::memcmp(&a.components[c].coefficients[i], &b.components[c].coefficients[i], sizeof(JBLOCK)) != 0)
        ++differing;
    EXPECT_EQ(differing, 0) << "component " << c;
  }
}

// djpeg exits with 2 when it warned (extraneous bytes, a premature end).
void ExpectCleanDecodes(const Bytes& bytes, const std::string& name) {
  const std::string path = TempPath("spliced-" + name + ".jpg");
  WriteFileBytes(path, bytes);
  int status = -1;
  const std::string said = test_support::RunCommand("djpeg -outfile /dev/null '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(DecodeWithPillow(path, true).error, "");
}

struct CorpusSplice {
  const char* file;
  // As it is: one sequential Huffman scan holding every component, with
  // tables that have a code for whatever the mark needs.
  bool spliced;
};

std::ostream& operator<<(std::ostream& os, const CorpusSplice& c) { return os << c.file; }

const CorpusSplice kCorpusSplices[] = {
    {"16bit-qtables.jpg", true},        {"BlueSquare.jpg", true},       {"Canon_40D.jpg", false},
    {"cat.jpg", false},                 {"grayscale_16x24_sampling2x2.jpg", false},
    {"iptc.jpg", false},                {"jpg-cmyk-1.jpg", false},      {"jpg-cmyk-2.jpg", false},
    {"jpg-gray.jpg", false},            {"jpg-progressive.jpg", false}, {"jpg-size-17x17.jpg", false},
    {"jpg-size-1x1.jpg", false},        {"landscape_6.jpg", true},      {"mjpeg.jpg", false},
    {"non-interleaved-mcu.jpg", false}, {"portrait_2.jpg", false},      {"restarts.jpg", false},
    {"rgb.jpg", true},                  {"testimgari.jpg", false},      {"testorig.jpg", true},
};

// The same coefficients in one sequential scan with the standard Huffman
// tables (and the source's restart interval), as jpegtran writes them.
Bytes WithStandardTables(const std::string& path, unsigned restartInterval) {
  const std::string out = TempPath("standard-" + path.substr(path.rfind('/') + 1));
  const std::string restart = restartInterval != 0 ? "-restart " + std::to_string(restartInterval) + "B " : "";
  int status = -1;
  test_support::RunCommand("jpegtran -copy all " + restart + "-outfile '" + out + "' '" + path + "' 2>&1", &status);
  EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 2) << status;  // 2: it warned about the source
  return ReadFileBytes(out);
}

class JpegSpliceCorpusTest : public ::testing::TestWithParam<CorpusSplice> {};

TEST_P(JpegSpliceCorpusTest, SplicedCoefficientsAreThoseOfTheCodedRoute) {
  const std::string path = CorpusPath("jpeg/" + std::string(GetParam().file));
  const Bytes asItIs = ReadFileBytes(path);
  const Coefficients original = ReadCoefficients(asItIs);
  ASSERT_TRUE(original.ok);
  const struct {
    const char* variant;
    Bytes source;
    bool spliced;
  } variants[] = {
      {"as it is", asItIs, GetParam().spliced},
      {"standard tables", WithStandardTables(path, original.restartInterval), true},
  };
  for (const auto& [variant, source, expected] : variants) {
    SCOPED_TRACE(variant);
    const ReadResult header = ReadBytes(source, JpegReadOptions{.headerOnly = true});
    ASSERT_FALSE(header.aborting) << header.message;
    const int W = header.params.Width, H = header.params.Height;
    const PatchArea mark{W / 3, H / 2, std::min(W - 1, W / 3 + W / 4 + 1), std::min(H - 1, H / 2 + H / 5 + 2)};
    const Patched spliced = Patch(source, mark);
    const Patched coded = Patch(source, mark, EntropyCoding::CodeEveryBlock);
    ASSERT_EQ(spliced.result.outcome, PatchOutcome::Patched) << spliced.result.reason;
    ASSERT_EQ(coded.result.outcome, PatchOutcome::Patched) << coded.result.reason;
    EXPECT_EQ(spliced.result.spliced, expected) << spliced.result.spliceNote;
    EXPECT_FALSE(coded.result.spliced);
    EXPECT_EQ(spliced.result.blocksRecoded, coded.result.blocksRecoded);
    ExpectSameCoefficients(spliced.bytes, coded.bytes);
    if (!spliced.result.spliced) {
      EXPECT_EQ(spliced.bytes, coded.bytes) << "a file the splice leaves is coded as before";
      continue;
    }
    EXPECT_EQ(ReadCoefficients(spliced.bytes).restartInterval, original.restartInterval);
    // With the same (standard) tables on both routes the files differ by
    // the odd padding byte; tables made for the source cost the mark more.
    if (std::string(variant) == "standard tables") {
      EXPECT_LT(std::abs(double(spliced.bytes.size()) - double(coded.bytes.size())),
                0.002 * double(coded.bytes.size()) + 16)
          << spliced.bytes.size() << " against " << coded.bytes.size();
    }
    ExpectCleanDecodes(spliced.bytes, std::string(variant) + "-" + GetParam().file);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, JpegSpliceCorpusTest, ::testing::ValuesIn(kCorpusSplices));

// Pictures made for the splice's cases: sampling, restart intervals (made by
// jpegtran, in MCU rows or in blocks, so intervals also end inside a row),
// and sizes off the MCU grid.
struct MadeSource {
  const char* name;
  const char* mode;  // Pillow's: L, RGB or CMYK
  int width, height;
  int subsampling;     // Pillow's code for RGB: 0 4:4:4, 1 4:2:2, 2 4:2:0
  const char* restart;  // jpegtran's -restart value, or "" for none
};

std::ostream& operator<<(std::ostream& os, const MadeSource& m) { return os << m.name; }

Bytes MakeSource(const MadeSource& made, bool flat = false, bool optimize = false) {
  static const char* kScript = R"(
import sys
import numpy as np
from PIL import Image
path, mode, w, h, sub, flat, optimize = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:8])
y, x = np.mgrid[0:h, 0:w]
noise = np.random.default_rng(3).normal(0, 9, (h, w, 3))
rgb = np.stack([x * 255 / w, y * 255 / h, (x + y) % 64 * 4], axis=2) + noise
rgb[(x // 23 + y // 19) % 3 == 0] = [250, 40, 30]
if flat:
    rgb[:] = 128
picture = Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8)).convert(mode)
options = {'quality': 85, 'optimize': bool(optimize)}
if mode == 'RGB':
    options['subsampling'] = sub
picture.save(path, 'JPEG', **options)
)";
  const std::string path = TempPath(std::string("made-") + made.name + (flat ? "-flat" : "") + ".jpg");
  bool ok = false;
  const std::string out = RunPython(kScript, {path, made.mode, std::to_string(made.width), std::to_string(made.height),
                                              std::to_string(made.subsampling), flat ? "1" : "0", optimize ? "1" : "0"},
                                    &ok);
  EXPECT_TRUE(ok) << out;
  if (*made.restart == '\0') return ReadFileBytes(path);
  const std::string restarted = path + ".restart.jpg";
  int status = -1;
  test_support::RunCommand("jpegtran -copy all -restart " + std::string(made.restart) + " -outfile '" + restarted +
                               "' '" + path + "' 2>&1",
                           &status);
  EXPECT_EQ(status, 0);
  return ReadFileBytes(restarted);
}

const MadeSource kMadeSources[] = {
    {"rgb-420", "RGB", 403, 277, 2, ""},          {"rgb-422", "RGB", 403, 277, 1, ""},
    {"rgb-444", "RGB", 403, 277, 0, ""},          {"gray", "L", 403, 277, 0, ""},
    {"cmyk", "CMYK", 403, 277, 0, ""},            {"rgb-420-restart-rows", "RGB", 403, 277, 2, "1"},
    {"rgb-420-restart-blocks", "RGB", 403, 277, 2, "7B"}, {"gray-restart-blocks", "L", 403, 277, 0, "5B"},
    {"cmyk-restart-rows", "CMYK", 403, 277, 0, "2"},      {"rgb-422-restart-one-mcu", "RGB", 403, 277, 1, "2B"},
};

class JpegSpliceMadeTest : public ::testing::TestWithParam<MadeSource> {};

TEST_P(JpegSpliceMadeTest, MarksAnywhereGiveTheCodedRoutesCoefficients) {
  const Bytes source = MakeSource(GetParam());
  ASSERT_FALSE(source.empty());
  const Coefficients original = ReadCoefficients(source);
  ASSERT_TRUE(original.ok);
  EXPECT_EQ(original.restartInterval != 0, *GetParam().restart != '\0');
  const int W = GetParam().width, H = GetParam().height;
  const struct {
    const char* where;
    PatchArea mark;
  } marks[] = {
      {"top-left", {0, 0, 20, 11}},
      {"middle", {W / 2 - 30, H / 2 - 9, W / 2 + 25, H / 2 + 13}},
      {"bottom-right", {W - 9, H - 5, W - 1, H - 1}},
      {"a strip across", {0, H / 3, W - 1, H / 3 + 20}},
  };
  for (const auto& [where, mark] : marks) {
    SCOPED_TRACE(where);
    const Patched spliced = Patch(source, mark);
    const Patched coded = Patch(source, mark, EntropyCoding::CodeEveryBlock);
    ASSERT_EQ(spliced.result.outcome, PatchOutcome::Patched) << spliced.result.reason;
    ASSERT_EQ(coded.result.outcome, PatchOutcome::Patched) << coded.result.reason;
    EXPECT_TRUE(spliced.result.spliced) << spliced.result.spliceNote;
    EXPECT_GT(spliced.result.blocksRecoded, 0);
    ExpectSameCoefficients(spliced.bytes, coded.bytes);
    // Outside the redrawn MCUs the source's own coefficients.
    const Coefficients after = ReadCoefficients(spliced.bytes);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.restartInterval, original.restartInterval);
    long long outside = 0;
    for (std::size_t c = 0; c < original.components.size(); ++c)
      for (JDIMENSION y = 0; y < original.components[c].high; ++y)
        for (JDIMENSION x = 0; x < original.components[c].wide; ++x)
          if (!BlockInside(original, int(c), x, y, spliced.result.redrawn) &&
              std::memcmp(original.components[c].At(x, y), after.components[c].At(x, y), sizeof(JBLOCK)) != 0)
            ++outside;
    EXPECT_EQ(outside, 0);
    ExpectCleanDecodes(spliced.bytes, std::string(GetParam().name) + "-" + where);
    // A notice-sized mark costs the file well under one per cent.
    if (mark.Width() * mark.Height() * 100 < W * H) {
      EXPECT_LT(std::abs(double(spliced.bytes.size()) - double(source.size())), 0.01 * double(source.size()))
          << spliced.bytes.size() << " from " << source.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Made, JpegSpliceMadeTest, ::testing::ValuesIn(kMadeSources),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(JpegSpliceTest, EmptyMarkCopiesTheScanAsItIs) {
  const Bytes source = MakeSource({"rgb-420-restart-blocks", "RGB", 403, 277, 2, "7B"});
  const Patched patched = Patch(source, PatchArea{});
  ASSERT_EQ(patched.result.outcome, PatchOutcome::Patched) << patched.result.reason;
  EXPECT_TRUE(patched.result.spliced) << patched.result.spliceNote;
  // From the first quantization table on, the bytes are the source's.
  const auto tablesAt = [](const Bytes& bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
      if (bytes[i] == 0xFF && bytes[i + 1] == 0xDB) return i;
    return bytes.size();
  };
  const std::size_t ours = tablesAt(patched.bytes), theirs = tablesAt(source);
  ASSERT_LT(ours, patched.bytes.size());
  EXPECT_TRUE(std::equal(patched.bytes.begin() + std::ptrdiff_t(ours), patched.bytes.end(),
                         source.begin() + std::ptrdiff_t(theirs), source.end()));
}

// Where the splice cannot be trusted, the file comes out as the library
// codes it, byte for byte.
TEST(JpegSpliceTest, FallsBackToCodingEveryBlock) {
  const MadeSource gray{"gray", "L", 403, 277, 0, ""};
  Bytes truncated = MakeSource(gray);
  truncated.resize(truncated.size() * 2 / 3);
  Bytes badCode = MakeSource({"rgb-420", "RGB", 403, 277, 2, ""});
  // All one bits are no code of the standard tables.
  std::fill(badCode.end() - 400, badCode.end() - 300, 0xFF);
  const struct {
    const char* name;
    Bytes source;
    const char* note;  // part of the reason the splice gives
  } cases[] = {
      {"progressive", ReadFileBytes(CorpusPath("jpeg/jpg-progressive.jpg")), "progressive"},
      // Tables made for a flat picture have no codes for the mark's edges.
      {"optimized tables", MakeSource(gray, true, true), "Huffman"},
      {"truncated", truncated, "end"},
      {"corrupt", badCode, "marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Patched spliced = Patch(c.source, PatchArea{30, 40, 90, 100});
    const Patched coded = Patch(c.source, PatchArea{30, 40, 90, 100}, EntropyCoding::CodeEveryBlock);
    EXPECT_FALSE(spliced.result.spliced);
    EXPECT_NE(spliced.result.spliceNote.find(c.note), std::string::npos) << spliced.result.spliceNote;
    EXPECT_EQ(spliced.result.outcome, coded.result.outcome);
    EXPECT_EQ(spliced.result.reason, coded.result.reason);
    EXPECT_EQ(spliced.bytes, coded.bytes);
  }
}

TEST(JpegSpliceTest, CodingOptionsTheSourceLacksAreHonoured) {
  const Bytes source = ReadFileBytes(CorpusPath("jpeg/testorig.jpg"));
  ReadResult header = ReadBytes(source, JpegReadOptions{.headerOnly = true});
  header.params.JpegProgressive = true;
  image::MemoryStream in{std::span<const std::uint8_t>(source)};
  image::MemoryStream out;
  bool aborting = false;
  image::Progress progress(aborting);
  PatchCallbacks callbacks;
  callbacks.area = [](int, int) { return std::optional<PatchArea>(PatchArea{}); };
  const PatchResult result = PatchJpeg(in, out, header.params, callbacks, progress);
  ASSERT_EQ(result.outcome, PatchOutcome::Patched) << result.reason;
  EXPECT_FALSE(result.spliced);
  EXPECT_TRUE(ReadCoefficients(out.Bytes()).progressive);
}

// ---- the look-ahead Huffman decoder against a bit-at-a-time one

// A random table the library accepts: a complete code of up to 16 bits
// but for the all-ones one, which the library refuses, with symbols
// (now and then repeated, or of a size past the limit) drawn at random.
detail::HuffmanTableDefinition RandomTable(std::mt19937& random, detail::TableClass kind) {
  const int symbols = std::uniform_int_distribution<int>(1, 200)(random);
  std::vector<int> leaves{0};  // code lengths; splitting one keeps the code complete
  while (int(leaves.size()) < symbols + 1) {
    const std::size_t pick = random() % leaves.size();
    if (leaves[pick] == 16) continue;
    leaves.push_back(++leaves[pick]);
  }
  std::sort(leaves.begin(), leaves.end());
  leaves.pop_back();  // the longest code last: the all-ones one
  detail::HuffmanTableDefinition definition;
  definition.defined = true;
  for (const int length : leaves) ++definition.counts[std::size_t(length)];
  const bool ac = kind == detail::TableClass::kAc;
  for (int i = 0; i < symbols; ++i) {
    const int limit = ac ? detail::kMaxAcBits : detail::kMaxDcBits;
    const int size = random() % 300 == 0 ? std::uniform_int_distribution<int>(limit + 1, 15)(random)
                                        : std::uniform_int_distribution<int>(0, limit)(random);
    definition.values.push_back(std::uint8_t(ac ? int(random() % 16) << 4 | size : size));
  }
  return definition;
}

struct PlainStep {
  bool ok;
  int symbol, value;
};

// The bits one at a time, zeros past the end, codes matched by their
// canonical values.
class PlainDecoder {
 public:
  PlainDecoder(const std::vector<bool>& bits, std::size_t at, const detail::HuffmanTableDefinition& definition,
               detail::TableClass kind)
      : bits_(bits), at_(at), kind_(kind) {
    int code = 0;
    std::size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
      for (int i = 0; i < definition.counts[std::size_t(length)]; ++i)
        codes_[{length, code++}] = definition.values[k++];
      code <<= 1;
    }
  }

  PlainStep Next() {
    int code = 0;
    for (int length = 1; length <= 16; ++length) {
      code = code << 1 | Bit();
      const auto found = codes_.find({length, code});
      if (found == codes_.end()) continue;
      const int symbol = found->second;
      const int size = kind_ == detail::TableClass::kAc ? symbol & 15 : symbol;
      if (size > (kind_ == detail::TableClass::kAc ? detail::kMaxAcBits : detail::kMaxDcBits)) return {false, 0, 0};
      int extra = 0;
      for (int i = 0; i < size; ++i) extra = extra << 1 | Bit();
      const int value = size == 0 ? 0 : extra < (1 << (size - 1)) ? extra - (1 << size) + 1 : extra;
      return {true, symbol, value};
    }
    return {false, 0, 0};
  }

  std::size_t At() const { return at_; }

 private:
  int Bit() {
    const int bit = at_ < bits_.size() && bits_[at_] ? 1 : 0;
    ++at_;
    return bit;
  }

  const std::vector<bool>& bits_;
  std::size_t at_;
  detail::TableClass kind_;
  std::map<std::pair<int, int>, int> codes_;
};

// Random tables and bit strings, mostly codes of the table with their
// extra bits, with some noise, stuffed as a scan stores them: every
// symbol, value, refusal, position and overrun agrees with the plain walk.
TEST(JpegBitsTest, LookAheadDecoderMatchesThePlainOne) {
  std::mt19937 random(2026);
  long long decoded = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto kind = round % 2 == 0 ? detail::TableClass::kDc : detail::TableClass::kAc;
    const detail::HuffmanTableDefinition definition = RandomTable(random, kind);
    detail::DecodeTable table;
    ASSERT_TRUE(table.Build(definition, kind));

    // Codes of the table (as the plain decoder numbers them) with random
    // extra bits, and now and then random bits; some strings take the
    // longest codes with extra bits all ones, to stuff many 0xFF bytes.
    std::vector<std::pair<int, int>> codes;  // length, code
    int code = 0;
    for (int length = 1; length <= 16; ++length) {
      for (int i = 0; i < definition.counts[std::size_t(length)]; ++i) codes.emplace_back(length, code++);
      code <<= 1;
    }
    std::vector<bool> bits;
    const bool ones = round % 10 == 9;
    const int pieces = std::uniform_int_distribution<int>(0, 400)(random);
    for (int p = 0; p < pieces; ++p) {
      if (codes.empty() || random() % 16 == 0) {
        for (int i = int(random() % 20); i >= 0; --i) bits.push_back(random() % 2 == 1);
        continue;
      }
      const std::size_t pick = ones ? codes.size() - 1 - random() % (codes.size() / 4 + 1) : random() % codes.size();
      const auto [length, value] = codes[pick];
      for (int i = length - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
      const int size = table.Size(definition.values[pick]);
      for (int i = std::min(size, table.MaxSize()); i > 0; --i) bits.push_back(ones || random() % 2 == 1);
    }
    // Stored after a few header bytes, padded with ones, a stuffed zero
    // after every 0xFF, then a marker.
    std::vector<std::uint8_t> file(5, 0xAB);
    const std::size_t begin = file.size();
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      int byte = 0;
      for (std::size_t j = i; j < i + 8; ++j) byte = byte << 1 | (j < bits.size() ? int(bits[j]) : 1);
      file.push_back(std::uint8_t(byte));
      if (byte == 0xFF) file.push_back(0x00);
    }
    const std::size_t end = file.size();
    file.insert(file.end(), {0xFF, 0xD9});
    std::vector<std::size_t> byteAt;  // file offset of each data byte
    for (std::size_t i = begin; i < end; ++i) {
      byteAt.push_back(i);
      if (file[i] == 0xFF) ++i;
    }
    bits.resize(8 * byteAt.size(), true);

    const int startBit = byteAt.empty() ? 0 : int(random() % 8);
    detail::BitReader reader(file.data(), begin, end, {begin, startBit});
    PlainDecoder plain(bits, std::size_t(startBit), definition, kind);
    int steps = 0;
    for (; steps < 2000; ++steps) {
      const int step = steps;
      int symbol = 0, value = 0;
      const bool ok = reader.Next(table, symbol, value);
      const PlainStep expected = plain.Next();
      ASSERT_EQ(ok, expected.ok) << step;
      if (!ok) break;
      ASSERT_EQ(symbol, expected.symbol) << step;
      ASSERT_EQ(value, expected.value) << step;
      ASSERT_EQ(reader.Overran(), plain.At() > bits.size()) << step;
      if (reader.Overran()) break;
      const std::size_t at = plain.At();
      const detail::BitPosition position =
          at == bits.size() ? detail::BitPosition{end, 0} : detail::BitPosition{byteAt[at / 8], int(at % 8)};
      ASSERT_EQ(reader.Position(), position) << step;
    }
    decoded += steps;
  }
  // Most strings decode far: the comparison is not over after a code or two.
  EXPECT_GT(decoded, 20000);
}

void ExpectDamageReadAsTheLibraryReadsIt(const Bytes& source) {
  const std::size_t scanStart = 700;  // past the headers Pillow writes
  ASSERT_GT(source.size(), scanStart + 1000);
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
  int spliced = 0;
  for (int round = 0; round < 40; ++round) {
    Bytes damaged = source;
    for (int i = 0; i < 1 + round % 3; ++i)
      damaged[scanStart + next() % (damaged.size() - scanStart - 2)] = std::uint8_t(next() >> 24);
    const PatchArea mark{100, 60, 180, 90};
    const Patched ours = Patch(damaged, mark);
    const Patched coded = Patch(damaged, mark, EntropyCoding::CodeEveryBlock);
    ASSERT_EQ(ours.result.outcome, coded.result.outcome) << round;
    if (!ours.result.spliced) {
      EXPECT_EQ(ours.bytes, coded.bytes) << round;
      continue;
    }
    ++spliced;
    SCOPED_TRACE(round);
    ExpectSameCoefficients(ours.bytes, coded.bytes);
  }
  EXPECT_GT(spliced, 0);  // damage that still decodes is spliced too
}

// Damaged scans: whatever the splice takes in, it reads as the library does.
// Without restart markers every MCU is decoded before anything is copied;
// with them an interval away from the mark is copied as it is, and the
// library reads the same damage in the same place of either file.
TEST(JpegSpliceTest, DamagedScansGiveTheLibrarysCoefficients) {
  for (const MadeSource& made : {MadeSource{"rgb-420", "RGB", 403, 277, 2, ""},
                                 MadeSource{"rgb-420-restart-blocks", "RGB", 403, 277, 2, "7B"}}) {
    SCOPED_TRACE(made.name);
    const Bytes source = MakeSource(made);
    ExpectDamageReadAsTheLibraryReadsIt(source);
  }
}

}  // namespace
}  // namespace lumastamp::formats::jpeg::testing

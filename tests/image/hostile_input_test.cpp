// Hostile files and precious saves through the real format table: small files
// claiming huge pictures, the user's limits on pixels, bytes, frames and
// metadata, and saves that fail part-way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "image/image_io.h"
#include "image/size_guard.h"
#include "support/test_files.h"

namespace lumastamp::image {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void PutU32BE(Bytes& out, std::uint32_t v) {
  // Big-endian 32-bit values, as used for PNG chunk lengths and CRCs.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
void PutLE(Bytes& out, std::uint32_t v, int bytes) {
  // Appends the low `bytes` bytes, least significant first. For example, 0x0102 with 2 bytes
  // appends 02 then 01.
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

Bytes Deflate(const Bytes& raw) {
  // compressBound gives the worst-case output size. compress2 then sets size to the real length,
  // which the buffer is trimmed to.
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

void PngChunk(Bytes& png, const char* type, const Bytes& data) {
  PutU32BE(png, std::uint32_t(data.size()));
  // The CRC covers the chunk type and data but not the length, so the start is recorded only after
  // the length has been appended.
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutU32BE(png, std::uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// An 8-bit gray PNG whose image data is `rows` (with filter bytes), deflated.
Bytes GrayPng(std::uint32_t width, std::uint32_t height, const Bytes& rows) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  PutU32BE(header, width);
  PutU32BE(header, height);
  // Bit depth 8 and colour type 0 (gray), with compression, filter and interlace methods all zero.
  header.insert(header.end(), {8, 0, 0, 0, 0});
  PngChunk(png, "IHDR", header);
  PngChunk(png, "IDAT", Deflate(rows));
  PngChunk(png, "IEND", {});
  return png;
}

// A one-strip little-endian 8-bit gray TIFF; `extra` adds (tag, type, bytes)
// entries whose values follow the strip.
struct ExtraTag {
  std::uint16_t tag;
  std::uint16_t type;
  Bytes value;
};
Bytes GrayTiff(std::uint32_t width, std::uint32_t height, std::uint16_t compression, const Bytes& strip,
               const std::vector<ExtraTag>& extra = {}) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Layout: the 8-byte header, then the strip, then the extra tag values, then the directory,
  // whose offset is written into the header at 393.
  const std::uint32_t stripOffset = 8;
  std::uint32_t valueOffset = stripOffset + std::uint32_t(strip.size());
  std::vector<Entry> entries = {{256, 4, 1, width},         {257, 4, 1, height},
                                {258, 3, 1, 8},             {259, 3, 1, compression},
                                {262, 3, 1, 1},             {273, 4, 1, stripOffset},
                                {277, 3, 1, 1},             {278, 4, 1, height},
                                {279, 4, 1, std::uint32_t(strip.size())}};
  Bytes values;
  for (const ExtraTag& tag : extra) {
    // Each extra entry's count is its byte length, which is right for types with one-byte units
    // such as the type 7 used below.
    entries.push_back({tag.tag, tag.type, std::uint32_t(tag.value.size()), valueOffset + std::uint32_t(values.size())});
    values.insert(values.end(), tag.value.begin(), tag.value.end());
  }
  // TIFF directories list their tags in ascending order, so the entries are sorted after the
  // extras have been added.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  Bytes tiff = {'I', 'I', 42, 0};
  PutLE(tiff, valueOffset + std::uint32_t(values.size()), 4);
  tiff.insert(tiff.end(), strip.begin(), strip.end());
  tiff.insert(tiff.end(), values.begin(), values.end());
  PutLE(tiff, std::uint32_t(entries.size()), 2);
  for (const Entry& e : entries) {
    PutLE(tiff, e.tag, 2);
    PutLE(tiff, e.type, 2);
    PutLE(tiff, e.count, 4);
    // A single SHORT sits in the first two bytes of the 4-byte value field, followed by two zero
    // bytes. Every other entry writes a full 4-byte value or offset.
    PutLE(tiff, e.value, e.type == 3 && e.count == 1 ? 2 : 4);
    if (e.type == 3 && e.count == 1) PutLE(tiff, 0, 2);
  }
  // A zero offset for the next directory ends the chain after one image.
  PutLE(tiff, 0, 4);
  return tiff;
}

// A GIF of `frames` 1 x 1 images; each holds the codes clear, 0, end.
Bytes TinyAnimation(int frames, std::uint16_t side = 1) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  PutLE(gif, side, 2);
  PutLE(gif, side, 2);
  gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});
  // Each frame has an image separator, a zero position, and the same side x side size as the
  // screen.
  for (int i = 0; i < frames; ++i) {
    gif.push_back(0x2C);
    PutLE(gif, 0, 4);
    PutLE(gif, side, 2);
    PutLE(gif, side, 2);
    gif.insert(gif.end(), {0, 2, 2, 0x44, 0x01, 0});
  }
  // The trailer byte ends the file.
  gif.push_back(0x3B);
  return gif;
}

// TinyAnimation(1) with a comment of `subBlocks` x 250 bytes before its image.
Bytes CommentedGif(int subBlocks) {
  Bytes gif = TinyAnimation(1);
  Bytes comment = {0x21, 0xFE};
  for (int i = 0; i < subBlocks; ++i) {
    comment.push_back(250);
    comment.insert(comment.end(), 250, 'c');
  }
  comment.push_back(0);
  const std::size_t firstImage = 6 + 7 + 6;  // signature, screen, two-entry table
  // The comment goes after the global table, so it comes before the first image descriptor. Four
  // sub-blocks of 250 bytes make 1000 bytes, which sits exactly on the boundary between the 999
  // and 1000 limits used below.
  gif.insert(gif.begin() + std::ptrdiff_t(firstImage), comment.begin(), comment.end());
  return gif;
}

// `jpeg` with an APP5 segment of `payload` bytes right after the start of image.
Bytes WithAppSegment(Bytes jpeg, std::uint16_t payload) {
  // A segment's length counts its own two length bytes but not the marker. For example, a payload
  // of 1000 is written as 1002.
  Bytes segment = {0xFF, 0xE5, std::uint8_t((payload + 2) >> 8), std::uint8_t(payload + 2)};
  segment.insert(segment.end(), payload, 0x5A);
  // Inserting at offset 2 places the segment right after the start-of-image marker.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

// `icon` (one entry) made into a two-entry icon whose entries share the image.
Bytes IconOfTwoImages(const Bytes& icon) {
  // An icon has a 6-byte header and one 16-byte directory entry per image.
  const std::size_t header = 6, entry = 16;
  Bytes two(icon.begin(), icon.begin() + std::ptrdiff_t(header));
  // Byte 4 is the low byte of the image count.
  two[4] = 2;
  Bytes first(icon.begin() + std::ptrdiff_t(header), icon.begin() + std::ptrdiff_t(header + entry));
  // A second 16-byte entry pushes the image data from 22 to 38. Bytes 12 to 15 of the entry hold
  // that offset, little-endian.
  const std::uint32_t offset = std::uint32_t(header + 2 * entry);
  for (int i = 0; i < 4; ++i) first[12 + std::size_t(i)] = std::uint8_t(offset >> (8 * i));
  two.insert(two.end(), first.begin(), first.end());
  two.insert(two.end(), first.begin(), first.end());
  // Both entries point at the single copy of the image data that follows.
  two.insert(two.end(), icon.begin() + std::ptrdiff_t(header + entry), icon.end());
  return two;
}

// A picture encoded by our own writer.
Bytes Encoded(int fileType, int width, int height, PixelFormatCode format, std::uint8_t value) {
  ImageBuffer picture(width, height, format);
  for (int y = 0; y < height; ++y) std::memset(picture.Scanline(y), value, std::size_t(picture.RowSize()));
  ImageIO io(&picture);
  MemoryStream out;
  io.SaveToStream(out, fileType);
  // The fixture only checks that our own writer succeeded. Each test decides what to check in the
  // bytes it gets back.
  EXPECT_EQ(io.LastError(), "");
  return out.TakeBytes();
}

// A JPEG whose frame header claims another size than its scan holds.
Bytes JpegClaiming(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = Encoded(ioJPEG, 16, 16, pf24RGB, 0x80);
  // Looks for the baseline frame marker FF C0. The height follows at +5 and the width at +7, after
  // the 2-byte length and 1-byte precision. Stopping at i + 9 keeps i + 8 inside the buffer.
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = std::uint8_t(height >> 8), jpeg[i + 6] = std::uint8_t(height);
      jpeg[i + 7] = std::uint8_t(width >> 8), jpeg[i + 8] = std::uint8_t(width);
      return jpeg;
    }
  }
  // Records a failure but still returns the unchanged bytes, so the case then fails on its own
  // checks.
  ADD_FAILURE() << "no baseline frame header in our JPEG";
  return jpeg;
}

// Restores every limit a test changes.
class HostileInputTest : public ::testing::Test {
 protected:
  // The format table is filled once for the whole suite.
  static void SetUpTestSuite() { formats::InitializeFormats(); }
  // Puts back the limits captured when the fixture was built. UserLimitsNameWhatWasExceeded also
  // calls this between its cases.
  void TearDown() override {
    SetMaxPixels(pixels_);
    SetMaxPictureBytes(bytes_);
    SetMaxFrames(frames_);
    SetMaxMetadataBytes(metadata_);
  }

  static ImageIO& Load(ImageIO& io, const Bytes& bytes) {
    MemoryStream stream{std::span<const std::uint8_t>(bytes)};
    io.LoadFromStream(stream);
    return io;
  }

 private:
  // These are initialised when the fixture is constructed, before any test changes a limit.
  std::uint64_t pixels_ = MaxPixels(), bytes_ = MaxPictureBytes(), frames_ = MaxFrames(),
                metadata_ = MaxMetadataBytes();
};

TEST_F(HostileInputTest, SmallFilesClaimingHugePicturesFailAsTooLarge) {
  // 1000 zero bytes compress to very little, while 30000 x 30000 claims 900 million pixels. Each
  // reader has to refuse from that mismatch.
  const Bytes zeros(1000, 0);
  const struct {
    const char* name;
    Bytes file;
    const char* expected;
  } cases[] = {
      {"png", GrayPng(30000, 30000, zeros), "Deflate data"},
      {"tiff deflate", GrayTiff(30000, 30000, 8, Deflate(zeros)), "Deflate data"},
      {"tiff uncompressed", GrayTiff(30000, 30000, 1, zeros), "uncompressed data"},
      {"jpeg", JpegClaiming(30000, 30000), "JPEG data"},
      {"gif", TinyAnimation(1, 30000), "bytes of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeping each file under 2000 bytes shows the refusal comes from the claimed size, not from a
    // large input.
    ASSERT_LT(c.file.size(), 2000u);
    ImageIO io;
    Load(io, c.file);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.LastErrorKind(), ErrorKind::TooLarge) << io.LastError();
    EXPECT_NE(io.LastError().find(c.expected), std::string::npos) << io.LastError();
  }
}

TEST_F(HostileInputTest, LargeButDenseFilesStillLoad) {
  // 36 MB of one gray level: Deflate gets close to its best ratio here.
  const std::uint32_t side = 6000;
  // Each of the 6000 rows takes side + 1 bytes for its filter byte: 6001 x 6000 = 36,006,000
  // bytes.
  Bytes rows(std::size_t(side + 1) * side, 0xFF);
  // A zero filter byte means the row is stored unfiltered.
  for (std::size_t y = 0; y < side; ++y) rows[y * (side + 1)] = 0;  // filter byte
  const Bytes png = GrayPng(side, side, rows);
  ImageIO pngIo;
  Load(pngIo, png);
  EXPECT_EQ(pngIo.LastError(), "") << png.size() << " bytes";
  EXPECT_EQ(pngIo.Image()->Width(), int(side));

  // 20 megapixels of flat colour, the densest a camera picture gets.
  const Bytes jpeg = Encoded(ioJPEG, 5000, 4000, pf24RGB, 0xF0);
  ImageIO jpegIo;
  Load(jpegIo, jpeg);
  EXPECT_EQ(jpegIo.LastError(), "") << jpeg.size() << " bytes";
  EXPECT_EQ(jpegIo.Image()->Height(), 4000);
}

// Resident memory of this process, in bytes.
std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of statm is the count of resident pages, so it is multiplied by the page
  // size.
  return resident * std::uint64_t(sysconf(_SC_PAGESIZE));
}

// 64 bytes: a 16000 x 16000 8-bit run-length bitmap of one palette entry
// whose data skips far ahead and ends the picture.
Bytes SparseRleBitmap() {
  Bytes bmp = {'B', 'M'};
  PutLE(bmp, 64, 4);
  PutLE(bmp, 0, 4);
  // The pixel data starts after the 14-byte file header, the 40-byte info header and one 4-byte
  // palette entry, at 58. Six bytes of data then make the 64-byte file.
  PutLE(bmp, 14 + 40 + 4, 4);
  PutLE(bmp, 40, 4);
  PutLE(bmp, 16000, 4);
  PutLE(bmp, 16000, 4);
  PutLE(bmp, 1, 2);
  PutLE(bmp, 8, 2);
  PutLE(bmp, 1, 4);  // run-length, 8 bits
  PutLE(bmp, 6, 4);
  PutLE(bmp, 2835, 4);
  PutLE(bmp, 2835, 4);
  PutLE(bmp, 1, 4);  // one colour
  PutLE(bmp, 0, 4);
  PutLE(bmp, 0x00FFFFFF, 4);
  bmp.insert(bmp.end(), {0, 2, 255, 255, 0, 1});  // move right and up, end of picture
  return bmp;
}

// Its pixels are undefined but one: reading it must not touch the 768 MB
// the picture spans, so the process grows by the pages written, not by
// the picture.
TEST_F(HostileInputTest, SparsePictureCostsOnlyWhatIsWritten) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "large pictures stay on the checked heap under AddressSanitizer";
#endif
  const Bytes bmp = SparseRleBitmap();
  ASSERT_EQ(bmp.size(), 64u);
  const std::uint64_t before = ResidentBytes();
  ImageIO io;
  Load(io, bmp);
  ASSERT_EQ(io.LastError(), "");
  ASSERT_EQ(io.Image()->Width(), 16000);
  ASSERT_EQ(io.Image()->Height(), 16000);
  // Taking the minimum of the two readings keeps the unsigned difference from wrapping if memory
  // shrank. Growth must stay under 64 MiB.
  EXPECT_LT(ResidentBytes() - std::min(before, ResidentBytes()), 64ull << 20);
  // What is read back is black, as a cleared picture would be.
  EXPECT_EQ(io.Image()->Scanline(8000)[3000], 0);
}

TEST_F(HostileInputTest, UserLimitsNameWhatWasExceeded) {
  // 100 x 100 pixels at 3 bytes each is 30000 bytes of picture. That is why a byte limit of 29999
  // fails and 30000 loads, and why 9999 pixels is just below the 10000 the picture has.
  const Bytes bmp = Encoded(ioBMP, 100, 100, pf24RGB, 7);
  const Bytes icc(1000, 0x11);
  const Bytes tiffWithIcc = GrayTiff(4, 4, 1, Bytes(16, 0), {{34675, 7, icc}});
  const Bytes jpegWithApp = WithAppSegment(Encoded(ioJPEG, 8, 8, pf24RGB, 7), 1000);
  std::uint64_t jpegKept = 0;  // every segment the reader keeps, ours included
  {
    ImageIO io;
    Load(io, jpegWithApp);
    // The exact limit case uses this measured total, so it holds whatever segments the encoder
    // adds itself.
    for (const auto& entry : io.Params().JpegMarkers.Entries()) jpegKept += entry.bytes.size();
    EXPECT_GE(jpegKept, 1000u);
  }
  const Bytes dicom = test_support::ReadFileBytes(test_support::CorpusPath("dicom/CT_small.dcm"));
  const Bytes twoIcons = IconOfTwoImages(Encoded(ioICO, 16, 16, pf24RGB, 7));
  const struct {
    const char* name;
    std::function<void()> limit;
    Bytes file;
    const char* expected;  // "" when the file must load
  } cases[] = {
      {"pixels", [] { SetMaxPixels(9999); }, bmp, "exceeds the limit of 9999 pixels"},
      {"bytes", [] { SetMaxPictureBytes(29999); }, bmp, "100 x 100"},
      {"bytes at the limit", [] { SetMaxPictureBytes(30000); }, bmp, ""},
      {"frames", [] { SetMaxFrames(2); }, TinyAnimation(3), "more images in the GIF file than the limit of 2"},
      {"frames at the limit", [] { SetMaxFrames(3); }, TinyAnimation(3), ""},
      {"metadata", [] { SetMaxMetadataBytes(999); }, tiffWithIcc, "exceeds the metadata limit of 999 bytes"},
      {"metadata at the limit", [] { SetMaxMetadataBytes(1000); }, tiffWithIcc, ""},
      {"gif comments", [] { SetMaxMetadataBytes(999); }, CommentedGif(4), "the GIF comments"},
      {"gif comments at the limit", [] { SetMaxMetadataBytes(1000); }, CommentedGif(4), ""},
      {"jpeg segments", [] { SetMaxMetadataBytes(999); }, jpegWithApp, "the JPEG marker segments"},
      {"jpeg segments at the limit", [jpegKept] { SetMaxMetadataBytes(jpegKept); }, jpegWithApp, ""},
      {"dicom elements", [] { SetMaxMetadataBytes(100); }, dicom, "the DICOM elements"},
      {"icon images", [] { SetMaxFrames(1); }, twoIcons, "more images in the icon file than the limit of 1"},
      {"icon images at the limit", [] { SetMaxFrames(2); }, twoIcons, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the original limits before each case, so a limit set by the previous case cannot
    // carry over.
    TearDown();
    c.limit();
    ImageIO io;
    Load(io, c.file);
    // An empty expectation marks a case that sits exactly at its limit and must load.
    if (*c.expected == '\0') {
      EXPECT_EQ(io.LastError(), "");
    } else {
      EXPECT_EQ(io.LastErrorKind(), ErrorKind::TooLarge) << io.LastError();
      EXPECT_NE(io.LastError().find(c.expected), std::string::npos) << io.LastError();
    }
  }
}

// Writes through to the temporary file until `budget` bytes, then fails the
// way a full disk does, or throws.
class FailingStream final : public Stream {
 public:
  FailingStream(Stream& inner, std::size_t budget, bool throwing) : inner_(inner), budget_(budget), throwing_(throwing) {}
  std::size_t Read(void* destination, std::size_t n) override { return inner_.Read(destination, n); }
  std::size_t Write(const void* source, std::size_t n) override {
    // Once a write would pass the budget, the throwing mode throws. Otherwise it writes only what
    // fits and then reports Failed. For example, with a budget of 100 and 90 written, a write of
    // 20 passes on 10 bytes. Later writes pass on 0.
    if (written_ + n > budget_) {
      if (throwing_) throw std::runtime_error("injected failure");
      failed_ = true;
      const std::size_t part = budget_ - written_;
      written_ = budget_;
      return inner_.Write(source, part);
    }
    written_ += n;
    return inner_.Write(source, n);
  }
  bool Seek(std::int64_t position) override { return inner_.Seek(position); }
  std::int64_t Position() const override { return inner_.Position(); }
  std::int64_t Size() const override { return inner_.Size(); }
  bool Failed() const override { return failed_ || inner_.Failed(); }

 private:
  Stream& inner_;
  std::size_t budget_;
  std::size_t written_ = 0;
  bool throwing_;
  bool failed_ = false;
};

class SaveFailureTest : public HostileInputTest {
 protected:
  void SetUp() override {
    // Each test gets its own folder named after it, cleared first in case an earlier run left it
    // behind.
    folder_ = test_support::TempPath("save-failures-" + std::string(
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Clears the wrapper, so saves in later tests write their files unwrapped.
    SetSaveStreamWrapperForTesting(nullptr);
    fs::remove_all(folder_);
    HostileInputTest::TearDown();
  }

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
  const Bytes old_ = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};
};

TEST_F(SaveFailureTest, AnyFailureLeavesTheOldFileAndNoTemporaryFile) {
  enum class Injected { Bytes, Throw, AbortAfterReports };
  const struct {
    const char* extension;
    Injected injected;
    std::size_t after;  // bytes, or progress reports
  } cases[] = {
      {"bmp", Injected::Bytes, 0},           {"bmp", Injected::Bytes, 100},  {"png", Injected::Bytes, 10},
      {"jpg", Injected::Bytes, 500},         {"tif", Injected::Bytes, 8},    {"gif", Injected::Bytes, 300},
      {"pcx", Injected::Bytes, 128},         {"jp2", Injected::Bytes, 50},   {"bmp", Injected::Throw, 54},
      {"tif", Injected::Throw, 0},           {"gif", Injected::Throw, 20},   {"bmp", Injected::AbortAfterReports, 2},
      {"png", Injected::AbortAfterReports, 3}, {"jpg", Injected::AbortAfterReports, 2},
      {"tif", Injected::AbortAfterReports, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " after " + std::to_string(c.after));
    const std::string target = folder_ + "/picture." + c.extension;
    test_support::WriteFileBytes(target, old_);
    ImageBuffer picture(64, 64, pf24RGB);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 192; ++x) picture.Scanline(y)[x] = std::uint8_t(x * y);
    ImageIO io(&picture);
    if (c.injected == Injected::AbortAfterReports) {
      // The same test loops over all cases, so the wrapper installed by an earlier case is cleared
      // here.
      SetSaveStreamWrapperForTesting(nullptr);
      // The counter is shared through a pointer, so copies of the callback all count toward the
      // same total. The save is aborted at the c.after-th report.
      auto reports = std::make_shared<std::size_t>(0);
      io.OnProgress = [&io, reports, &c](void*, int) {
        if (++*reports >= c.after) io.Aborting = true;
      };
    } else {
      const bool throwing = c.injected == Injected::Throw;
      // The wrapper receives the stream of the temporary file, so every byte written passes
      // through the budget.
      SetSaveStreamWrapperForTesting([&c, throwing](Stream& file) -> std::unique_ptr<Stream> {
        return std::make_unique<FailingStream>(file, c.after, throwing);
      });
    }
    io.SaveToFile(target);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.LastErrorKind(), ErrorKind::None);
    // The message must name the target path, not the temporary file's name.
    EXPECT_NE(io.LastError().find(target), std::string::npos) << io.LastError();
    EXPECT_EQ(test_support::ReadFileBytes(target), old_);
    // Only the old file may remain: the failed save must not leave its temporary file behind.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{std::string("picture.") + c.extension});
    // Extensions repeat across cases, so each case starts without the file the previous one
    // checked.
    fs::remove(target);
  }
}

TEST_F(SaveFailureTest, AFolderThatCannotTakeTheTemporaryFileFailsCleanly) {
  // A regular file as the parent stops root as well as anyone else.
  test_support::WriteFileBytes(folder_ + "/plain", old_);
  ImageBuffer picture(8, 8, pf24RGB);
  ImageIO io(&picture);
  // The parent path is a regular file, so creating the temporary file fails before anything is
  // written.
  io.SaveToFile(folder_ + "/plain/picture.bmp");
  EXPECT_EQ(io.LastErrorKind(), ErrorKind::Io);
  EXPECT_NE(io.LastError().find("cannot create a temporary file"), std::string::npos) << io.LastError();
  // The plain file that blocked the save keeps its bytes.
  EXPECT_EQ(test_support::ReadFileBytes(folder_ + "/plain"), old_);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"plain"});
}

TEST_F(SaveFailureTest, ARenameThatFailsRemovesTheTemporaryFile) {
  // A folder of the target's name cannot be replaced by a file.
  fs::create_directories(folder_ + "/picture.bmp/inside");
  ImageBuffer picture(8, 8, pf24RGB);
  ImageIO io(&picture);
  io.SaveToFile(folder_ + "/picture.bmp");
  EXPECT_EQ(io.LastErrorKind(), ErrorKind::Io);
  EXPECT_NE(io.LastError().find("cannot replace the file"), std::string::npos) << io.LastError();
  // The folder and its contents are left exactly as they were.
  EXPECT_TRUE(fs::is_directory(folder_ + "/picture.bmp/inside"));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"picture.bmp"});
}

// Makes a folder refuse new files for as long as it lives: by its mode, and
// for root, who ignores modes, by the file system's immutable flag.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& path) : path_(path) {
    // Removing write permission stops ordinary users. Root ignores modes, so the immutable flag is
    // also set when running as root.
    chmod(path_.c_str(), 0555);
    if (geteuid() == 0) SetImmutable(true);
  }
  ~ReadOnlyFolder() {
    // The flag is cleared only if this object set it, and the mode is restored so the folder can
    // be removed afterwards.
    if (immutable_) SetImmutable(false);
    chmod(path_.c_str(), 0755);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Whether a new file really cannot be made there.
  bool Effective() const {
    const std::string probe = path_ + "/probe";
    // Tries to create a real file. If the creation succeeds, the probe is removed again at once.
    const int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return true;
    close(fd);
    unlink(probe.c_str());
    return false;
  }

 private:
  void SetImmutable(bool on) {
    const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    // Reads the current flags and changes only the immutable bit. immutable_ is set only if
    // setting the flags succeeds, so the destructor undoes only what actually happened.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
    }
    close(fd);
  }

  std::string path_;
  bool immutable_ = false;
};

TEST_F(SaveFailureTest, AReadOnlyFolderKeepsItsFile) {
  const std::string target = folder_ + "/picture.bmp";
  test_support::WriteFileBytes(target, old_);
  ImageBuffer picture(8, 8, pf24RGB);
  ImageIO io(&picture);
  {
    // The folder is writable again once this scope ends, before the checks and before TearDown's
    // remove_all.
    ReadOnlyFolder readOnly(folder_);
    // Skips when neither the mode nor the flag stops this user from creating files.
    if (!readOnly.Effective()) GTEST_SKIP() << "this file system lets this user write into any folder";
    io.SaveToFile(target);
  }
  EXPECT_EQ(io.LastErrorKind(), ErrorKind::Io);
  EXPECT_NE(io.LastError().find("cannot create a temporary file"), std::string::npos) << io.LastError();
  EXPECT_EQ(test_support::ReadFileBytes(target), old_);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"picture.bmp"});
}

TEST_F(SaveFailureTest, ASuccessfulSaveReplacesTheFileAndKeepsItsMode) {
  const std::string target = folder_ + "/picture.png";
  test_support::WriteFileBytes(target, old_);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ImageBuffer picture(8, 8, pf24RGB);
  ImageIO io(&picture);
  io.SaveToFile(target);
  EXPECT_EQ(io.LastError(), "");
  const Bytes saved = test_support::ReadFileBytes(target);
  ASSERT_GT(saved.size(), 8u);
  // The second byte of a PNG signature is 'P', so the old bytes really were replaced by a PNG.
  EXPECT_EQ(saved[1], 'P');
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // The replacement carries over the old file's 0640 mode instead of taking the mode a new file
  // would get.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"picture.png"});
}

}  // namespace
}  // namespace lumastamp::image

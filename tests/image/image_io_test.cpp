// The load and save sequences of the I/O frame, driven through a small fake
// codec so that they are tested apart from any real format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image/image_io.h"
#include "image/size_guard.h"

namespace lumastamp::image {
namespace {

namespace fs = std::filesystem;

// The fake format: "FAKE", width, height (one byte each), then grey rows.
struct FakeCodec {
  // When zero or more, Write fails before any row that would start at or past this stream
  // position. Example: 5 x 30 with a 20-byte limit writes the 6-byte header and rows at 6, 11 and
  // 16, then fails at 21. At -1 the check is off.
  static inline int failAfterBytes = -1;  // writer fails after writing this many bytes
  // Read puts this value in both resolutions. Zero stands for a file with no resolution, which the
  // loading frame replaces with 300 (see ResolutionDefaultsTo300WhenTheFileHasNone).
  static inline int dpiToReport = 0;

  // Read fills params before the paramsOnly return, so a params-only read gets the size without
  // touching the image. Every failure calls Fail and returns at once, leaving the image partly
  // filled.
  static void Read(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
                   const ReadOptions& options) {
    std::uint8_t header[6];
    // A short header and a wrong magic both count as Corrupt. A file cut inside the pixel rows
    // gives Truncated further down.
    if (!stream.ReadExact(header, 6) || std::memcmp(header, "FAKE", 4) != 0) {
      progress.Fail(ErrorKind::Corrupt, "not a fake picture");
      return;
    }
    params.Width = header[4];
    params.Height = header[5];
    params.SetDpiX(dpiToReport);
    params.SetDpiY(dpiToReport);
    if (options.paramsOnly) return;
    if (!image.Allocate(header[4], header[5], pf8g)) {
      progress.Fail(ErrorKind::TooLarge, "cannot allocate");
      return;
    }
    // Each row is worth 100 / height percent, so ReportRow on the last row reaches 100. With
    // height 2 each row is worth 50. A height of 0 is never divided here by the tests.
    progress.perRow = 100.0 / header[5];
    for (int y = 0; y < header[5]; ++y) {
      if (!stream.ReadExact(image.Scanline(y), header[4])) {
        progress.Fail(ErrorKind::Truncated, "file ends inside the pixel rows");
        return;
      }
      progress.ReportRow(y + 1);
      // Aborting is checked after each row is reported. A progress handler that sets Aborting
      // therefore stops the read mid-picture, which the cancel test relies on.
      if (progress.Aborting()) return;
    }
  }

  // The header bytes are the width and height cut to one byte each. Rows are written without
  // padding, width bytes each, the layout Read expects. Failure is only ever simulated, through
  // failAfterBytes.
  static void Write(Stream& stream, ImageBuffer& image, IOParams&, Progress& progress) {
    stream.WriteAll("FAKE", 4);
    const std::uint8_t size[2] = {std::uint8_t(image.Width()), std::uint8_t(image.Height())};
    stream.WriteAll(size, 2);
    for (int y = 0; y < image.Height(); ++y) {
      // The check comes before each row, so the bytes already written stay in the stream when the
      // failure is reported.
      if (failAfterBytes >= 0 && stream.Position() >= failAfterBytes) {
        progress.Fail(ErrorKind::Io, "simulated failure");
        return;
      }
      stream.WriteAll(image.Scanline(y), std::size_t(image.Width()));
    }
  }

  // Registered as the PNG row's detection test. It needs at least the 4 magic bytes in the head it
  // is given.
  static bool Sniff(std::span<const std::uint8_t> head, std::int64_t) {
    return head.size() >= 4 && std::memcmp(head.data(), "FAKE", 4) == 0;
  }
};

// Only codec rows get Read/Write and SaveExtensions, the extensions lower-cased (e.g.
// "BMP;DIB;RLE" gives "bmp;dib;rle"). Rows without a codec can be found by extension, but loading
// or saving through them fails as unsupported.
FileFormatInfo MakeEntry(int type, const char* name, const char* extensions, bool codec) {
  FileFormatInfo entry;
  entry.FileType = type;
  entry.FullName = name;
  entry.Extensions = extensions;
  entry.CanRead = entry.CanWrite = true;
  if (codec) {
    for (const char* c = extensions; *c != 0; ++c)
      entry.SaveExtensions += char(std::tolower(static_cast<unsigned char>(*c)));
    entry.Read = FakeCodec::Read;
    entry.Write = FakeCodec::Write;
  }
  return entry;
}

class ImageIOTest : public ::testing::Test {
 protected:
  // The global format table is saved and replaced by four rows: TIFF (save extensions but no
  // codec), BMP and PNG (fake codec, each with a detection test), VCT (no codec). TearDown puts
  // the saved table back.
  void SetUp() override {
    saved_ = FormatTable();
    FileFormatInfo tiff = MakeEntry(ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", false);
    tiff.SaveExtensions = "tif;tiff;fax;g3f;g3n;xif";
    FileFormatInfo bmp = MakeEntry(ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true);
    FileFormatInfo png = MakeEntry(ioPNG, "Portable Network Graphics", "PNG", true);
    png.Tests = {{DetectionRank::Png, FakeCodec::Sniff}};
    bmp.Tests = {{DetectionRank::Bmp, [](std::span<const std::uint8_t> head, std::int64_t) {
                    return head.size() >= 2 && head[0] == 'B' && head[1] == 'M';
                  }}};
    FileFormatInfo vct = MakeEntry(ioVCT, "Vectorial objects", "VCT", false);
    // Row order matters: tests index FormatTable()[1] as the BMP row and insert rows before the
    // others.
    FormatTable() = {tiff, bmp, png, vct};
    // The FakeCodec knobs are static and survive between tests, so every test starts from the
    // defaults here.
    FakeCodec::failAfterBytes = -1;
    FakeCodec::dpiToReport = 0;
    // The process id in the directory name keeps concurrent test processes from sharing files.
    dir_ = fs::temp_directory_path() / ("lumastamp-io-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    FormatTable() = saved_;
    fs::remove_all(dir_);
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line reads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Pixel i (row-major) gets i * 7 cut to a byte. In a 3 x 2 picture, row 1 column 2 is i = 5,
  // giving 35, as the load test checks.
  static std::string FakePicture(int w, int h) {
    std::string bytes = "FAKE";
    bytes += char(w);
    bytes += char(h);
    for (int i = 0; i < w * h; ++i) bytes += char(i * 7);
    return bytes;
  }
  // Counts the directory entries, so a temporary file left by a save shows up as an extra entry.
  std::size_t FilesInDir() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

  std::vector<FileFormatInfo> saved_;
  fs::path dir_;
};

// FindFileFormat matches the Extensions list without regard to case and ignores a leading dot.
// ExtensionOf lower-cases and looks only at the last path component, so the dot in directory "a.b"
// gives "".
TEST_F(ImageIOTest, ExtensionLookupIgnoresCaseAndDots) {
  EXPECT_EQ(ImageIO::FindFileFormat("BMP")->FileType, ioBMP);
  EXPECT_EQ(ImageIO::FindFileFormat(".dib")->FileType, ioBMP);
  EXPECT_EQ(ImageIO::FindFileFormat("xif")->FileType, ioTIFF);
  EXPECT_EQ(ImageIO::FindFileFormat("abc"), nullptr);
  EXPECT_EQ(ExtensionOf("/a.b/c"), "");
  EXPECT_EQ(ExtensionOf("/x/Photo.JPG"), "jpg");
}

TEST_F(ImageIOTest, LoadsByExtensionAndEndsWithHundredPercent) {
  WriteFile(Path("a.BMP"), FakePicture(3, 2));
  ImageIO io;
  std::vector<int> seen;
  io.OnProgress = [&](void*, int percent) { seen.push_back(percent); };
  io.LoadFromFile(Path("a.BMP"));
  // Aborting stays set after a failed load and serves as the failure flag. LastError holds the
  // message that names the file.
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(io.Image()->Width(), 3);
  EXPECT_EQ(io.Image()->Scanline(1)[2], std::uint8_t(5 * 7));
  EXPECT_EQ(io.Params().FileType, ioBMP);
  EXPECT_EQ(io.Params().FileName, Path("a.BMP"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
}

// The same ImageIO loads twice, so a resolution read by the first load must not carry over into
// the second, which falls back to 300.
TEST_F(ImageIOTest, ResolutionDefaultsTo300WhenTheFileHasNone) {
  WriteFile(Path("a.bmp"), FakePicture(2, 2));
  ImageIO io;
  FakeCodec::dpiToReport = 72;
  io.LoadFromFile(Path("a.bmp"));
  EXPECT_EQ(io.Params().DpiX(), 72);
  FakeCodec::dpiToReport = 0;
  io.LoadFromFile(Path("a.bmp"));
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(io.Params().DpiY(), 300);
}

TEST_F(ImageIOTest, LoadFailuresNameTheFileAndTheReason) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: file not created
    ErrorKind kind;
    const char* reasonPart;
  };
  // A missing extension gives Unsupported. A missing file gives Io. "short.bmp" declares 4 x 4 but
  // holds 2 pixel bytes, so Truncated. Bad magic gives Corrupt. The TIFF row has no reader, so
  // Unsupported.
  const Case cases[] = {
      {"noext", "FAKE", ErrorKind::Unsupported, "unknown file extension"},
      {"missing.bmp", nullptr, ErrorKind::Io, "cannot open"},
      {"short.bmp", "FAKE\x04\x04xx", ErrorKind::Truncated, "file ends inside"},
      {"wrong.bmp", "JUNKJUNK", ErrorKind::Corrupt, "not a fake picture"},
      {"a.tif", "FAKE", ErrorKind::Unsupported, "not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) WriteFile(Path(c.name), c.content);
    ImageIO io;
    io.LoadFromFile(Path(c.name));
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.LastErrorKind(), c.kind);
    EXPECT_NE(io.LastError().find(Path(c.name)), std::string::npos) << io.LastError();
    EXPECT_NE(io.LastError().find(c.reasonPart), std::string::npos) << io.LastError();
  }
}

TEST_F(ImageIOTest, CancelFromTheProgressHandlerIsNotASuccess) {
  WriteFile(Path("a.bmp"), FakePicture(4, 50));
  ImageIO io;
  io.OnProgress = [&](void*, int percent) {
    // With 50 rows each row is 2 percent, so row 5 (10 %) sets Aborting and Read returns. The
    // upper bound keeps a 100 report from triggering the cancel.
    if (percent >= 10 && percent < 100) io.Aborting = true;
  };
  io.LoadFromFile(Path("a.bmp"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.LastErrorKind(), ErrorKind::Cancelled);
}

TEST_F(ImageIOTest, SaveRoundTripsAndReplacesAtomically) {
  ImageIO io;
  ASSERT_TRUE(io.Image()->Allocate(5, 3, pf8g));
  io.Image()->Fill(9);
  WriteFile(Path("out.bmp"), "old content");
  // The mode is set before saving so the check below can tell whether the replacement kept the old
  // file's permissions.
  chmod(Path("out.bmp").c_str(), 0640);
  io.SaveToFile(Path("out.bmp"));
  ASSERT_FALSE(io.Aborting) << io.LastError();
  EXPECT_EQ(ReadFile(Path("out.bmp")).substr(0, 6), std::string("FAKE\x05\x03"));
  struct stat info {};
  stat(Path("out.bmp").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";
  EXPECT_EQ(FilesInDir(), 1u) << "no temporary file left behind";
  EXPECT_EQ(io.Params().FileName, Path("out.bmp"));
}

TEST_F(ImageIOTest, FailedSaveLeavesTheExistingFileUntouched) {
  ImageIO io;
  ASSERT_TRUE(io.Image()->Allocate(5, 30, pf8g));
  WriteFile(Path("keep.bmp"), "precious");
  // 5-byte rows: header 6, rows start at 6, 11, 16, and the row at 21 fails after 21 bytes in all.
  // The original "precious" file must survive, and no partial file may be left.
  FakeCodec::failAfterBytes = 20;
  io.SaveToFile(Path("keep.bmp"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.LastErrorKind(), ErrorKind::Io);
  EXPECT_EQ(ReadFile(Path("keep.bmp")), "precious");
  EXPECT_EQ(FilesInDir(), 1u);
}

TEST_F(ImageIOTest, SaveWithoutAWriterCreatesNothing) {
  ImageIO io;
  ASSERT_TRUE(io.Image()->Allocate(2, 2, pf8g));
  // abc: no format; vct: an internal entry with no writer; xif goes to the
  // TIFF writer, which this table lacks.
  for (const char* name : {"x.abc", "x.vct", "x.xif", "noext"}) {
    SCOPED_TRACE(name);
    io.SaveToFile(Path(name));
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.LastErrorKind(), ErrorKind::Unsupported);
    EXPECT_EQ(FilesInDir(), 0u);
  }
  // Save names come from the rows: this table has no JPEG row.
  EXPECT_EQ(ImageIO::SaveFormatFor("a.XIF"), ioTIFF);
  EXPECT_EQ(ImageIO::SaveFormatFor("a.jpe"), 0);
  EXPECT_EQ(ImageIO::SaveFormatFor("a.vct"), 0);
}

TEST_F(ImageIOTest, StreamDetectionRunsTheRowsTestsByRank) {
  // A row listed first whose test takes anything, ranked last: the BMP and
  // PNG rows' tests still come first, and it only takes what they leave.
  FileFormatInfo anything = MakeEntry(ioVCT, "Anything", "ANY", false);
  anything.Tests = {{DetectionRank::Other, [](std::span<const std::uint8_t>, std::int64_t) { return true; }}};
  FormatTable().insert(FormatTable().begin(), anything);
  MemoryStream junk(std::vector<std::uint8_t>(20, 'x'));
  // Twenty 'x' bytes satisfy neither the BMP nor the PNG test, so only the catch-all claims them.
  EXPECT_EQ(ImageIO::FindStreamFormat(junk), ioVCT);

  std::vector<std::uint8_t> bytes(40, 0);
  std::memcpy(bytes.data(), "BM", 2);
  MemoryStream bm(bytes);
  EXPECT_EQ(ImageIO::FindStreamFormat(bm), ioBMP);
  // Detection must leave the stream where it found it, or the LoadFromStream below would start
  // reading past the header.
  EXPECT_EQ(bm.Position(), 0);

  const std::string fake = FakePicture(2, 2);
  MemoryStream other(std::vector<std::uint8_t>(fake.begin(), fake.end()));
  // The stream is moved and put back to 0 before detection, which must then still see the magic at
  // the start.
  other.Seek(1);
  other.Seek(0);
  EXPECT_EQ(ImageIO::FindStreamFormat(other), ioPNG);
  ImageIO io;
  io.LoadFromStream(other);
  EXPECT_FALSE(io.Aborting) << io.LastError();
  // A picture loaded from a stream has no file name.
  EXPECT_EQ(io.Params().FileName, "");
  EXPECT_EQ(io.Image()->Height(), 2);
}

TEST_F(ImageIOTest, ParamsOnlyReadLeavesThePictureAlone) {
  WriteFile(Path("a.bmp"), FakePicture(7, 4));
  ImageIO io;
  // A 1 x 1 pf24RGB picture is allocated first, so any reallocation by the params-only read would
  // show in the width.
  ASSERT_TRUE(io.Image()->Allocate(1, 1, pf24RGB));
  io.ParamsFromFile(Path("a.bmp"));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params().Width, 7);
  EXPECT_EQ(io.Image()->Width(), 1);
}

TEST_F(ImageIOTest, AutoAdjustDpiResamplesAndRefusesWildRatios) {
  std::string bytes = FakePicture(10, 4);
  WriteFile(Path("a.bmp"), bytes);
  ImageIO io;
  io.AutoAdjustDPI = true;
  FakeCodec::dpiToReport = 0;
  // Both sides of the ratio fall back to 300, so no resampling happens on this load.
  io.Params().SetDpiX(0);
  io.LoadFromFile(Path("a.bmp"));
  EXPECT_EQ(io.Image()->Width(), 10);  // equal default resolutions: nothing to do

  // A reader reporting 65535 : 1 would ask for a 2^16 times taller picture.
  struct Wild {
    // Wild::Read reads through the fake codec, then reports 65535 : 2 dpi as if it came from the
    // file.
    static void Read(Stream& s, ImageBuffer& image, IOParams& params, Progress& progress, const ReadOptions& o) {
      FakeCodec::Read(s, image, params, progress, o);
      params.SetDpiX(65535);
      params.SetDpiY(2);
    }
  };
  // Index 1 is the BMP row in SetUp's order, so a.bmp is read through Wild.
  FormatTable()[1].Read = Wild::Read;
  // 0 is the value ForceFileStorage restores on exit, the normal storage choice.
  ImageBuffer::SetMinFileSizeOverride(0);
  io.LoadFromFile(Path("a.bmp"));
  EXPECT_FALSE(io.Aborting);
  // 4 / 2 x 65535 rows fit the budget here; the width stays.
  EXPECT_EQ(io.Image()->Width(), 10);
  // The height is scaled by DpiX / DpiY: 4 x 65535 / 2 = 131070 rows. DpiY is raised to match
  // DpiX.
  EXPECT_EQ(io.Image()->Height(), 4 * 65535 / 2);
  EXPECT_EQ(io.Params().DpiY(), 65535);

  // When the budget refuses the new size the picture stays as read.
  const std::uint64_t limit = MaxPixels();
  // 10 x 131070 pixels exceed 1000, so the resample is refused. The limit is restored before the
  // checks so a failed check cannot leak it to later tests.
  SetMaxPixels(1000);
  io.LoadFromFile(Path("a.bmp"));
  SetMaxPixels(limit);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Image()->Height(), 4);
  EXPECT_EQ(io.Params().DpiY(), 2);
}

}  // namespace
}  // namespace lumastamp::image

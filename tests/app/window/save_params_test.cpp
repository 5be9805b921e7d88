// The save-parameter dialog, answered from the tests instead of a user.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <cstring>

#include "app/window/main_window.h"
#include "app/window/save_params_dialog.h"
#include "image/image_io.h"
#include "image/stream.h"
#include "platform/colors.h"
#include "support/test_files.h"

namespace lumastamp::window {
namespace {

namespace fs = std::filesystem;

// A colour gradient: compression and colour reduction both show on it.
std::unique_ptr<image::ImageBuffer> Gradient(int w, int h) {
  // Byte 0 ramps with x, byte 1 with y, and byte 2 is (x + y) wrapped to a byte. In a 64-wide
  // picture, x = 32 gives byte 0 = 127.
  auto picture = std::make_unique<image::ImageBuffer>(w, h, image::pf24RGB);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < w; ++x) {
      row[3 * x] = std::uint8_t(x * 255 / w);
      row[3 * x + 1] = std::uint8_t(y * 255 / h);
      row[3 * x + 2] = std::uint8_t((x + y) & 0xFF);
    }
  }
  return picture;
}

template <typename T>
T* Control(SaveParamsDialog& dialog, const char* name) {
  // A missing name is reported as a non-fatal failure naming the control. The pointer findChild
  // returned is passed back as is.
  T* control = dialog.findChild<T*>(name);
  EXPECT_NE(control, nullptr) << name;
  return control;
}

// HEIC has a writer, and so a page and a save type, only with an HEVC encoder.
bool HeicWritable() {
  const image::FileFormatInfo* heic = image::FindFormatByType(image::ioHEIC);
  // The format must be known and also carry a writer. Otherwise the HEIC page and case are left
  // out and 9 pages are expected instead of 10.
  return heic != nullptr && heic->Write != nullptr;
}

// `page` is the single page bit the dialog opens with. `choose` sets its controls before
// acceptance, and `check` inspects the ImageIO's parameters afterwards.
struct PageCase {
  const char* name;
  std::uint16_t page;
  std::function<void(SaveParamsDialog&)> choose;
  std::function<void(const image::IOParams&)> check;
};

TEST(SaveParamsDialogTest, EachPageMapsItsChoicesToTheRecord) {
  using P = image::IOParams;
  const PageCase cases[] = {
      {"JPEG quality", image::ppJPEG, [](auto& d) { Control<QSlider>(d, "JpegQuality")->setValue(35); },
       [](const P& p) {
         EXPECT_EQ(p.JpegQuality, 35);
         EXPECT_EQ(p.FileType, image::ioJPEG);
       }},
      {"GIF 16 colours", image::ppGIF, [](auto& d) { Control<QComboBox>(d, "GifColors")->setCurrentIndex(3); },
       [](const P& p) {
         // GIF index 3 is expected to give 4 bits per sample, 2^4 = 16 colours.
         EXPECT_EQ(p.BitsPerSample, 4);
         EXPECT_EQ(p.FileType, image::ioGIF);
       }},
      {"BMP bilevel RLE", image::ppBMP,
       [](auto& d) {
         Control<QComboBox>(d, "BmpColors")->setCurrentIndex(0);
         Control<QComboBox>(d, "BmpCompression")->setCurrentIndex(1);
       },
       [](const P& p) {
         EXPECT_EQ(p.BitsPerSample, 1);
         EXPECT_EQ(p.SamplesPerPixel, 1);
         EXPECT_EQ(p.BmpCompression, 1);
       }},
      {"BMP 32-bit is true colour", image::ppBMP, [](auto& d) { Control<QComboBox>(d, "BmpColors")->setCurrentIndex(4); },
       [](const P& p) {
         // The 32-bit BMP choice is recorded as 8 bits by 3 samples, with no fourth sample.
         EXPECT_EQ(p.BitsPerSample, 8);
         EXPECT_EQ(p.SamplesPerPixel, 3);
       }},
      {"PCX 16 colours raw", image::ppPCX,
       [](auto& d) {
         Control<QComboBox>(d, "PcxColors")->setCurrentIndex(1);
         Control<QComboBox>(d, "PcxCompression")->setCurrentIndex(0);
       },
       [](const P& p) {
         EXPECT_EQ(p.BitsPerSample, 4);
         EXPECT_EQ(p.PcxCompression, 0);
         EXPECT_EQ(p.FileType, image::ioPCX);
       }},
      {"TIFF fax forces bilevel", image::ppTIFF,
       [](auto& d) {
         auto* compression = Control<QComboBox>(d, "TiffCompression");
         compression->setCurrentIndex(compression->findText("G4 fax"));
       },
       [](const P& p) {
         // The colour combo is left untouched. Group 4 compression alone brings 1 bit per sample
         // and black-is-zero.
         EXPECT_EQ(p.TiffCompression, P::tcGroup4);
         EXPECT_EQ(p.BitsPerSample, 1);
         EXPECT_EQ(p.TiffPhotometric, P::tpBlackIsZero);
       }},
      {"TIFF JPEG forces true colour", image::ppTIFF,
       [](auto& d) {
         Control<QComboBox>(d, "TiffColors")->setCurrentIndex(0);
         auto* compression = Control<QComboBox>(d, "TiffCompression");
         compression->setCurrentIndex(compression->findText("JPEG"));
       },
       [](const P& p) {
         // Colour index 0 is chosen, yet JPEG compression is expected to give 3 samples in YCbCr.
         EXPECT_EQ(p.SamplesPerPixel, 3);
         EXPECT_EQ(p.TiffPhotometric, P::tpYCbCr);
       }},
      {"PNG palette Paeth max interlaced", image::ppPNG,
       [](auto& d) {
         Control<QComboBox>(d, "PngColors")->setCurrentIndex(1);
         Control<QComboBox>(d, "PngFilter")->setCurrentIndex(2);
         Control<QComboBox>(d, "PngCompression")->setCurrentIndex(9);
         Control<QCheckBox>(d, "PngInterlaced")->setChecked(true);
       },
       [](const P& p) {
         // Palette PNG is recorded as one 8-bit sample per pixel. Filter and compression keep
         // their combo indexes as values.
         EXPECT_EQ(p.BitsPerSample, 8);
         EXPECT_EQ(p.SamplesPerPixel, 1);
         EXPECT_EQ(p.PngFilter, 2);
         EXPECT_EQ(p.PngCompression, 9);
         EXPECT_TRUE(p.PngInterlaced);
       }},
      {"JPEG 2000 rate and grey", image::ppJ2000,
       [](auto& d) {
         Control<QSlider>(d, "J2000Rate")->setValue(250);
         Control<QComboBox>(d, "J2000ColorSpace")->setCurrentIndex(0);
       },
       [](const P& p) {
         // The slider runs in thousandths: 250 becomes a rate of 0.25.
         EXPECT_DOUBLE_EQ(p.J2000Rate, 0.25);
         EXPECT_EQ(p.J2000ColorSpace, 0);
         EXPECT_EQ(p.SamplesPerPixel, 1);
         EXPECT_EQ(p.FileType, image::ioJ2K);
       }},
      {"WebP lossless method 6", image::ppWEBP,
       [](auto& d) {
         Control<QSlider>(d, "WebpQuality")->setValue(55);
         Control<QComboBox>(d, "WebpMethod")->setCurrentIndex(6);
         Control<QCheckBox>(d, "WebpLossless")->setChecked(true);
       },
       [](const P& p) {
         EXPECT_EQ(p.WebpQuality, 55);
         EXPECT_EQ(p.WebpMethod, 6);
         EXPECT_TRUE(p.WebpLossless);
         EXPECT_EQ(p.FileType, image::ioWEBP);
       }},
      {"AVIF quality and speed", image::ppAVIF,
       [](auto& d) {
         Control<QSlider>(d, "AvifQuality")->setValue(42);
         Control<QComboBox>(d, "AvifSpeed")->setCurrentIndex(9);
       },
       [](const P& p) {
         // The AVIF page writes the Heif fields, which the HEIC page also uses. An untouched
         // bit-depth combo leaves 0.
         EXPECT_EQ(p.HeifQuality, 42);
         EXPECT_EQ(p.HeifSpeed, 9);
         EXPECT_EQ(p.HeifBitDepth, 0);
         EXPECT_FALSE(p.HeifLossless);
         EXPECT_EQ(p.FileType, image::ioAVIF);
       }},
      {"AVIF 12 bits lossless", image::ppAVIF,
       [](auto& d) {
         auto* depth = Control<QComboBox>(d, "AvifBitDepth");
         depth->setCurrentIndex(depth->findText("12"));
         Control<QCheckBox>(d, "AvifLossless")->setChecked(true);
       },
       [](const P& p) {
         EXPECT_EQ(p.HeifBitDepth, 12);
         EXPECT_TRUE(p.HeifLossless);
       }},
  };
  const auto picture = Gradient(64, 48);
  // Copied into a vector so the HEIC case can be appended only when a writer exists.
  std::vector<PageCase> all(std::begin(cases), std::end(cases));
  if (HeicWritable())
    all.push_back({"HEIC quality and preset", image::ppHEIC,
                   [](auto& d) {
                     Control<QSlider>(d, "HeicQuality")->setValue(61);
                     Control<QComboBox>(d, "HeicSpeed")->setCurrentIndex(3);
                     auto* depth = Control<QComboBox>(d, "HeicBitDepth");
                     depth->setCurrentIndex(depth->findText("10"));
                   },
                   [](const P& p) {
                     EXPECT_EQ(p.HeifQuality, 61);
                     EXPECT_EQ(p.HeifSpeed, 3);
                     EXPECT_EQ(p.HeifBitDepth, 10);
                     EXPECT_EQ(p.FileType, image::ioHEIC);
                   }});
  for (const PageCase& c : all) {
    SCOPED_TRACE(c.name);
    // A fresh ImageIO per case, so no choice carries over to the next case. The gradient itself is
    // shared.
    image::ImageIO io(picture.get());
    // The lambda stands in for running the dialog: it sets the controls, accepts, and returns the
    // dialog's result. DoPreviews answers true here because the dialog was accepted.
    const bool confirmed = DoPreviews(io, c.page, nullptr, [&](SaveParamsDialog& dialog) {
      // A single page bit is expected to build exactly one page.
      EXPECT_EQ(dialog.Pages().size(), 1u);
      c.choose(dialog);
      dialog.accept();
      return dialog.result();
    });
    EXPECT_TRUE(confirmed);
    c.check(io.Params());
  }
}

TEST(SaveParamsDialogTest, PreviewShowsTheCompressedResult) {
  const auto picture = Gradient(120, 90);
  image::ImageIO io(picture.get());
  DoPreviews(io, image::ppAll, nullptr, [](SaveParamsDialog& dialog) {
    // ppAll opens every page: 10 when HEIC is writable, else 9.
    EXPECT_EQ(dialog.Pages().size(), HeicWritable() ? 10u : 9u);
    EXPECT_TRUE(dialog.SelectPage(image::ppGIF));
    Control<QComboBox>(dialog, "GifColors")->setCurrentIndex(0);
    dialog.UpdatePreview();
    // The raw size is width x height x 3 bytes: 120 x 90 x 3 = 32400.
    EXPECT_EQ(dialog.SizeBefore(), 120 * 90 * 3);
    EXPECT_GT(dialog.SizeAfter(), 0);
    EXPECT_LT(dialog.SizeAfter(), dialog.SizeBefore());
    const QImage& preview = dialog.Preview();
    // At 120 x 90 the preview is the whole picture. For the 2400 x 1600 photo below it is cut to
    // at most 512.
    EXPECT_EQ(preview.size(), QSize(120, 90));
    std::set<QRgb> colours;
    for (int y = 0; y < preview.height(); ++y)
      for (int x = 0; x < preview.width(); ++x) colours.insert(preview.pixel(x, y));
    // GIF colours index 0 is expected to be black and white, so at most two distinct colours
    // remain.
    EXPECT_LE(colours.size(), 2u) << "a black-and-white GIF";

    // Better JPEG quality costs bytes.
    EXPECT_TRUE(dialog.SelectPage(image::ppJPEG));
    Control<QSlider>(dialog, "JpegQuality")->setValue(10);
    dialog.UpdatePreview();
    const std::int64_t low = dialog.SizeAfter();
    Control<QSlider>(dialog, "JpegQuality")->setValue(95);
    dialog.UpdatePreview();
    EXPECT_GT(dialog.SizeAfter(), low);
    EXPECT_TRUE(dialog.PreviewError().empty()) << dialog.PreviewError();

    // The HEIC page sizes its file like the others, and quality costs bytes there too.
    if (HeicWritable()) {
      EXPECT_TRUE(dialog.SelectPage(image::ppHEIC));
      Control<QSlider>(dialog, "HeicQuality")->setValue(10);
      dialog.UpdatePreview();
      const std::int64_t heicLow = dialog.SizeAfter();
      EXPECT_GT(heicLow, 0);
      Control<QSlider>(dialog, "HeicQuality")->setValue(95);
      dialog.UpdatePreview();
      EXPECT_GT(dialog.SizeAfter(), heicLow);
      EXPECT_LT(dialog.SizeAfter(), dialog.SizeBefore());
      EXPECT_TRUE(dialog.PreviewError().empty()) << dialog.PreviewError();
    }
    // Rejected, so the dialog's choices are not applied.
    return int(QDialog::Rejected);
  });
  // The bilevel GIF preview did not convert the caller's picture, which is still 24-bit.
  EXPECT_EQ(picture->PixelFormat(), image::pf24RGB) << "the dialog works on a copy";
}

// A 2400 x 1600 picture that never repeats itself, smooth at the top (sky)
// and ever busier towards the bottom: large enough to be sized from
// samples, and with parts that code very differently.
std::unique_ptr<image::ImageBuffer> LargePhoto() {
  // Maps a pixel and seed to a value in [0, 1]. The same inputs always give the same value, so the
  // picture is reproducible.
  const auto hash = [](int x, int y, int seed) {
    std::uint32_t h = std::uint32_t(x) * 374761393u + std::uint32_t(y) * 668265263u + std::uint32_t(seed) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return double((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
  };
  // Value noise: random values on a grid of `cell` pixels, blended.
  const auto noise = [&](int x, int y, int cell, int seed) {
    // Interpolates between four hashed grid corners. With cell 200 and x = 250, gx = 1 and fx =
    // 0.25, so the top edge is three parts corner 1 and one part corner 2.
    const int gx = x / cell, gy = y / cell;
    const double fx = double(x % cell) / cell, fy = double(y % cell) / cell;
    const double top = hash(gx, gy, seed) * (1 - fx) + hash(gx + 1, gy, seed) * fx;
    const double bottom = hash(gx, gy + 1, seed) * (1 - fx) + hash(gx + 1, gy + 1, seed) * fx;
    return top * (1 - fy) + bottom * fy;
  };
  auto picture = std::make_unique<image::ImageBuffer>(2400, 1600, image::pf24RGB);
  for (int y = 0; y < picture->Height(); ++y) {
    // Grows from 0 on the top row towards 1 on the bottom, scaling how much texture is added.
    const double detail = double(y) / picture->Height();
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < picture->Width(); ++x) {
      const double base = noise(x, y, 200, 1);
      const double texture = noise(x, y, 9, 2) * 0.6 + noise(x, y, 3, 3) * 0.4;
      for (int c = 0; c < 3; ++c) {
        // The base keeps each channel between about 64 and 191 of 255. The texture term adds at
        // most ±45 × (1 + 0.3c) at the bottom, and the clamp keeps the sum within a byte.
        const double value = 255 * (0.25 + 0.5 * base * (0.6 + 0.2 * c)) + detail * 90 * (texture - 0.5) * (1 + 0.3 * c);
        row[3 * x + c] = std::uint8_t(std::clamp(value, 0.0, 255.0));
      }
    }
  }
  return picture;
}

TEST(SaveParamsDialogTest, LargePicturesAreSizedFromSamplesWithinFivePercent) {
  const auto picture = LargePhoto();
  ASSERT_EQ(picture->Width(), 2400);
  struct Case {
    const char* name;
    std::uint16_t page;
    std::function<void(SaveParamsDialog&)> choose;
  };
  const Case cases[] = {
      {"JPEG 80", image::ppJPEG, [](auto& d) { Control<QSlider>(d, "JpegQuality")->setValue(80); }},
      {"JPEG 30", image::ppJPEG, [](auto& d) { Control<QSlider>(d, "JpegQuality")->setValue(30); }},
      {"PNG", image::ppPNG, nullptr},
      {"GIF", image::ppGIF, nullptr},
      {"TIFF", image::ppTIFF, nullptr},
      {"PCX", image::ppPCX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image::ImageIO io(picture.get());
    // Written inside the runner. Stays -1 if the runner is never called.
    std::int64_t estimate = -1;
    image::IOParams chosen;
    DoPreviews(io, c.page, nullptr, [&](SaveParamsDialog& dialog) {
      if (c.choose) c.choose(dialog);
      dialog.UpdatePreview();
      estimate = dialog.SizeAfter();
      // A preview of at most 512 pixels per side shows the full-size figure is an estimate, not a
      // whole-picture encode.
      EXPECT_LE(std::max(dialog.Preview().width(), dialog.Preview().height()), 512) << "the preview is a crop";
      dialog.accept();
      // Taken after accept, which is expected to have written the page's choices into io's
      // parameters.
      chosen = io.Params();
      return dialog.result();
    });
    image::ImageBuffer copy;
    // The save gets its own copy, so any conversion it does leaves the shared photo as it was for
    // later cases.
    copy.Assign(*picture);
    image::ImageIO writer(&copy);
    writer.Params() = chosen;
    image::MemoryStream file;
    writer.SaveToStream(file, chosen.FileType);
    ASSERT_GT(file.Size(), 0);
    // The estimate must fall within 5% of the real file: for a 400 000-byte file, anywhere from
    // 380 000 to 420 000.
    EXPECT_NEAR(double(estimate), double(file.Size()), 0.05 * double(file.Size()))
        << "estimate " << estimate << ", file " << file.Size();
  }
}

TEST(SaveParamsDialogTest, NothingToShowAnswersFalseWithoutADialog) {
  int shown = 0;
  const DialogRunner count = [&](SaveParamsDialog&) { return ++shown, int(QDialog::Accepted); };
  const auto picture = Gradient(8, 8);
  image::ImageIO io(picture.get());
  io.Params().FileType = 0;
  // With no file type set, ppCurrent names no page, so DoPreviews answers false without calling
  // the runner.
  EXPECT_FALSE(DoPreviews(io, image::ppCurrent, nullptr, count));
  io.Params().FileType = image::ioICO;  // a format without a page
  EXPECT_FALSE(DoPreviews(io, image::ppCurrent, nullptr, count));
  image::ImageBuffer empty;
  image::ImageIO none(&empty);
  // An empty picture also answers false, even with a page given.
  EXPECT_FALSE(DoPreviews(none, image::ppJPEG, nullptr, count));
  EXPECT_EQ(shown, 0);
  io.Params().FileType = image::ioPNG;
  // A type that has a page runs the runner once and answers with its accept.
  EXPECT_TRUE(DoPreviews(io, image::ppCurrent, nullptr, count));
  EXPECT_EQ(shown, 1);
}

class SaveAsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make each test's directory unique. The leftover copy is removed
    // first.
    dir_ = fs::temp_directory_path() / ("lumastamp_saveas_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    window_ = std::make_unique<MainWindow>((dir_ / "lumastamp.ini").string());
    window_->show();
    const auto picture = Gradient(200, 150);
    image::ImageIO writer(picture.get());
    const fs::path source = dir_ / "source.bmp";
    // The window opens a 200 x 150 gradient BMP before every test, which the save tests then write
    // out again.
    writer.SaveToFile(source.string());
    window_->OpenPicture(QString::fromStdString(source.string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->WaitingForFiles(); }, 10000));
  }
  void TearDown() override {
    // The window goes before its directory, since its settings file lives there.
    window_.reset();
    fs::remove_all(dir_);
  }
  static std::string Head(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), std::streamsize(n));
    // A shorter or missing file yields only the bytes read, possibly none.
    return bytes.substr(0, std::size_t(in.gcount()));
  }

  fs::path dir_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(SaveAsTest, ConfirmedDialogWritesWithItsChoices) {
  std::uint16_t seenPage = 0;
  window_->SaveParamsRunner = [&](SaveParamsDialog& dialog) {
    seenPage = dialog.CurrentPage()->PageBit();
    Control<QSlider>(dialog, "JpegQuality")->setValue(40);
    dialog.accept();
    return dialog.result();
  };
  const fs::path jpeg = dir_ / "out.jpg";
  // Entry 2 is the JPEG type. The dialog opens on its page, and the file starts with the JPEG
  // start marker FF D8.
  ASSERT_TRUE(window_->SaveAsFromEntry(QString::fromStdString(jpeg.string()), 2));
  EXPECT_EQ(seenPage, image::ppJPEG);
  EXPECT_EQ(Head(jpeg, 2), "\xFF\xD8");
  // The chosen quality is kept in the window's save parameters.
  EXPECT_EQ(window_->SaveParams().JpegQuality, 40);
  // Status panel 0 shows the written file's name without its directory.
  EXPECT_EQ(window_->StatusPanel(0), "out.jpg");
  image::ImageIO reader;
  reader.LoadFromFile(jpeg.string());
  EXPECT_EQ(reader.Image()->Width(), 200);
  EXPECT_EQ(reader.Image()->Height(), 150);

}

TEST_F(SaveAsTest, ChosenTypeCompletesABareNameAndATypedExtensionWins) {
  struct Case {
    const char* typed;
    int entry;
    const char* written;
    std::uint16_t page;
    std::string magic;
  };
  // A bare name takes the chosen type's extension. A typed known extension overrides the entry, as
  // named.png under entry 2 and named.bmp under entry 7 show. An unknown suffix such as ".v2"
  // counts as part of the name, so ".pcx" is appended.
  const Case cases[] = {
      {"bare", 2, "bare.jpg", image::ppJPEG, "\xFF\xD8"},
      {"bare", 1, "bare.gif", image::ppGIF, "GIF8"},
      {"bare", 5, "bare.png", image::ppPNG, "\x89PNG"},
      {"bare", 6, "bare.tif", image::ppTIFF, "II*"},
      {"bare", 3, "bare.bmp", image::ppBMP, "BM"},
      {"bare", 8, "bare.webp", image::ppWEBP, "RIFF"},
      {"named.png", 2, "named.png", image::ppPNG, "\x89PNG"},
      {"named.jpeg", 2, "named.jpeg", image::ppJPEG, "\xFF\xD8"},
      {"named.bmp", 7, "named.bmp", image::ppBMP, "BM"},
      {"photo.v2", 4, "photo.v2.pcx", image::ppPCX, "\x0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " with entry " + std::to_string(c.entry));
    std::uint16_t seenPage = 0;
    window_->SaveParamsRunner = [&](SaveParamsDialog& dialog) {
      seenPage = dialog.CurrentPage()->PageBit();
      dialog.accept();
      return dialog.result();
    };
    // Counting entries before and after proves exactly one file was added, and none under the bare
    // name.
    const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    ASSERT_TRUE(window_->SaveAsFromEntry(QString::fromStdString((dir_ / c.typed).string()), c.entry));
    EXPECT_EQ(seenPage, c.page);
    EXPECT_EQ(Head(dir_ / c.written, c.magic.size()), c.magic);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before + 1) << "one file written";
    EXPECT_EQ(window_->StatusPanel(0).toStdString(), c.written);
  }
}

TEST_F(SaveAsTest, EachSaveStartsFromTheLoadedPicturesParameters) {
  image::IOParams shown;
  std::function<void(SaveParamsDialog&)> choose;
  window_->SaveParamsRunner = [&](SaveParamsDialog& dialog) {
    // Captures what the page opened with, before any choice is made.
    dialog.CurrentPage()->Store(shown);
    if (choose) choose(dialog);
    dialog.accept();
    return dialog.result();
  };
  choose = [](SaveParamsDialog& dialog) { Control<QComboBox>(dialog, "GifColors")->setCurrentIndex(3); };
  ASSERT_TRUE(window_->SaveAsFromEntry(QString::fromStdString((dir_ / "first.gif").string()), 1));
  // GIF index 3 gives 4 bits per sample, remembered after the save.
  EXPECT_EQ(window_->SaveParams().BitsPerSample, 4);

  // The GIF's 16 colours do not reach the PNG page, nor the PNG written
  // under a typed name while the JPEG type is chosen.
  choose = nullptr;
  // Entry 5 chooses PNG outright. Entry 2 chooses JPEG, but the typed ".png" still makes a PNG.
  for (int entry : {5, 2}) {
    SCOPED_TRACE(entry);
    const fs::path png = dir_ / ("second" + std::to_string(entry) + ".png");
    ASSERT_TRUE(window_->SaveAsFromEntry(QString::fromStdString(png.string()), entry));
    EXPECT_EQ(shown.SamplesPerPixel, 3);
    EXPECT_EQ(shown.BitsPerSample, 8);
    // Bytes 24 and 25 of a PNG are the IHDR bit depth and colour type: 8 signature + 8 chunk
    // header + 8 width and height bytes come first. 8 and 2 mean 8-bit truecolour.
    EXPECT_EQ(Head(png, 26).substr(24), std::string("\x08\x02", 2)) << "8-bit true colour, not a palette";
  }
}

TEST_F(SaveAsTest, CancelledDialogOrUnknownEntrySavesNothing) {
  int shown = 0;
  window_->SaveParamsRunner = [&](SaveParamsDialog& dialog) {
    ++shown;
    dialog.reject();
    return dialog.result();
  };
  const fs::path target = dir_ / "out.gif";
  EXPECT_FALSE(window_->SaveAsFromEntry(QString::fromStdString(target.string()), 1));
  // Entry 11 is past the last type. The runner is not called, so `shown` stays at the 1 from the
  // cancelled dialog.
  EXPECT_FALSE(window_->SaveAsFromEntry(QString::fromStdString(target.string()), 11));  // one past the last type
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(shown, 1);
  // The status still names the loaded source, since neither call saved.
  EXPECT_EQ(window_->StatusPanel(0), "source.bmp");
}

}  // namespace
}  // namespace lumastamp::window

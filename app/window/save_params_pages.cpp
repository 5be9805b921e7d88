/*
 * Builds one page of controls for each writable format, and maps each page's controls to and from
 * the fields of a parameter record. Each page class lays its controls out in a form and wraps
 * every control in Watch, so any edit emits Changed. Load puts a record into the controls,
 * clamping or falling back on values the controls cannot show; Store writes the controls back into
 * a record. Colour choices go through a per-page list of (bits, samples) pairs.
 * MakeSaveParamsPages creates the requested pages in a fixed tab order, each parented to the given
 * widget, and PageOfFileType maps a format code to its page bit.
 */
#include "app/window/save_params_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QSlider>
#include <QSpinBox>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "image/image_io.h"

namespace lumastamp::window {

namespace {

using image::IOParams;

// (BitsPerSample, SamplesPerPixel) of a colour choice.
struct Depth {
  int bits, samples;
};

// Each control is created as a Qt child of `parent` and given an object name, by which findChild
// can look it up.
template <typename T>
T* Named(const char* name, QWidget* parent) {
  auto* widget = new T(parent);
  widget->setObjectName(name);
  return widget;
}

QComboBox* Choices(const char* name, std::initializer_list<const char*> items, QWidget* parent) {
  auto* box = Named<QComboBox>(name, parent);
  for (const char* item : items) box->addItem(item);
  return box;
}

// The colour choice that matches a record, from a page's list of depths.
int DepthIndex(const IOParams& p, const std::vector<Depth>& depths) {
  // Searches the list for the record's exact (bits, samples) pair. A record with no match, such as
  // 16 bits per sample, selects the last entry, which in every list used here is 8 bits by 3
  // samples, true colour.
  for (std::size_t i = 0; i < depths.size(); ++i)
    if (depths[i].bits == p.BitsPerSample && depths[i].samples == p.SamplesPerPixel) return int(i);
  return int(depths.size()) - 1;  // anything else is saved as true colour
}

void StoreDepth(IOParams& p, const std::vector<Depth>& depths, int index) {
  // The index is clamped into the list, so a combo box with no selection (index -1) stores the
  // first entry. With the TIFF list, index 2 stores 8 bits and 1 sample.
  const Depth d = depths[std::size_t(std::clamp(index, 0, int(depths.size()) - 1))];
  p.BitsPerSample = d.bits;
  p.SamplesPerPixel = d.samples;
}

// A slider with a number box beside it, kept in step.
QSlider* SliderWithNumber(const char* name, int maximum, QFormLayout* form, const char* label, QWidget* page) {
  auto* slider = Named<QSlider>(name, page);
  slider->setOrientation(Qt::Horizontal);
  slider->setRange(0, maximum);
  auto* number = Named<QSpinBox>((std::string(name) + "Number").c_str(), page);
  number->setRange(0, maximum);
  // The pair cannot loop, because setValue emits valueChanged only when the value changes. Moving
  // the slider to 40 sets the box to 40, and the box's echo back to the slider finds 40 already
  // set and stops there.
  QObject::connect(slider, &QSlider::valueChanged, number, &QSpinBox::setValue);
  QObject::connect(number, &QSpinBox::valueChanged, slider, &QSlider::setValue);
  auto* row = new QWidget(page);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(slider, 1);
  layout->addWidget(number);
  form->addRow(label, row);
  // Only the slider is returned, so callers Watch the slider alone; a number typed in the box
  // still reaches Changed through the slider's own valueChanged.
  return slider;
}

class JpegPage final : public SaveParamsPage {
 public:
  explicit JpegPage(QWidget* parent) : SaveParamsPage(image::ppJPEG, image::ioJPEG, parent) {
    auto* form = new QFormLayout(this);
    quality_ = Watch(SliderWithNumber("JpegQuality", 100, form, "Quality", this), &QSlider::valueChanged);
  }
  // Out-of-range record values are clamped before they are shown: a JpegQuality of 150 shows as
  // 100, and confirming the page then stores 100.
  void Load(const IOParams& p) override { quality_->setValue(std::clamp(p.JpegQuality, 0, 100)); }
  void Store(IOParams& p) const override { p.JpegQuality = quality_->value(); }

 private:
  QSlider* quality_;
};

class TiffPage final : public SaveParamsPage {
 public:
  explicit TiffPage(QWidget* parent) : SaveParamsPage(image::ppTIFF, image::ioTIFF, parent) {
    auto* form = new QFormLayout(this);
    compression_ = Named<QComboBox>("TiffCompression", this);
    // Each entry carries its compression code as item data. Load finds the entry with findData and
    // Store reads the code back, so the order of the list does not depend on the code values.
    for (const auto& [name, code] : kCompressions) compression_->addItem(name, int(code));
    colors_ = Choices("TiffColors", {"2", "16", "256", "16777216"}, this);
    form->addRow("Compression", Watch(compression_, &QComboBox::currentIndexChanged));
    form->addRow("Colors", Watch(colors_, &QComboBox::currentIndexChanged));
    // Fax coding holds only black and white; JPEG only true colour.
    connect(compression_, &QComboBox::currentIndexChanged, this, [this] {
      const int code = compression_->currentData().toInt();
      if (IsFax(code)) colors_->setCurrentIndex(0);
      if (code == IOParams::tcJpeg) colors_->setCurrentIndex(3);
    });
  }
  void Load(const IOParams& p) override {
    const int index = compression_->findData(int(p.TiffCompression));
    // A code that is not in the list makes findData return -1, which is shown as "None".
    compression_->setCurrentIndex(std::max(index, 0));
    colors_->setCurrentIndex(DepthIndex(p, kDepths));
  }
  void Store(IOParams& p) const override {
    const int code = compression_->currentData().toInt();
    p.TiffCompression = IOParams::TiffCompressionCode(code);
    StoreDepth(p, kDepths, colors_->currentIndex());
    // The photometric field is set only for fax, JPEG or three-sample storage. For other choices,
    // such as 8-bit grey with LZW, the record keeps whatever photometric value it already held.
    if (IsFax(code)) p.TiffPhotometric = IOParams::tpBlackIsZero;
    else if (code == IOParams::tcJpeg) p.TiffPhotometric = IOParams::tpYCbCr;
    else if (p.SamplesPerPixel == 3) p.TiffPhotometric = IOParams::tpRgb;
  }

 private:
  static bool IsFax(int code) {
    return code == IOParams::tcCcittRle || code == IOParams::tcGroup3OneD || code == IOParams::tcGroup3TwoD ||
           code == IOParams::tcGroup4;
  }
  static inline const std::pair<const char*, IOParams::TiffCompressionCode> kCompressions[] = {
      {"None", IOParams::tcNone},          {"LZW", IOParams::tcLzw},
      {"PackBits", IOParams::tcPackBits},  {"Deflate", IOParams::tcDeflate},
      {"JPEG", IOParams::tcJpeg},          {"CCITT 1D", IOParams::tcCcittRle},
      {"G3 fax 1D", IOParams::tcGroup3OneD}, {"G3 fax 2D", IOParams::tcGroup3TwoD},
      {"G4 fax", IOParams::tcGroup4},
  };
  static inline const std::vector<Depth> kDepths = {{1, 1}, {4, 1}, {8, 1}, {8, 3}};
  QComboBox* compression_;
  QComboBox* colors_;
};

class GifPage final : public SaveParamsPage {
 public:
  explicit GifPage(QWidget* parent) : SaveParamsPage(image::ppGIF, image::ioGIF, parent) {
    auto* form = new QFormLayout(this);
    colors_ = Choices("GifColors", {"B/W", "4", "8", "16", "32", "64", "128", "256"}, this);
    form->addRow("Colors", Watch(colors_, &QComboBox::currentIndexChanged));
  }
  // The entry index is the bit count less one, so BitsPerSample 4 shows "16". A value of 0 is
  // clamped to "B/W", and any value above 8 is clamped to "256".
  void Load(const IOParams& p) override { colors_->setCurrentIndex(std::clamp(p.BitsPerSample - 1, 0, 7)); }
  void Store(IOParams& p) const override {
    // The sample count is set to one whatever the record held before.
    p.BitsPerSample = colors_->currentIndex() + 1;
    p.SamplesPerPixel = 1;
  }

 private:
  QComboBox* colors_;
};

// BMP and PCX share their choices: run-length coding and four or five depths.
class RunLengthPage final : public SaveParamsPage {
 public:
  // `with32` adds the 32-bit colour entry, and it also decides whether compression is read from
  // and written to the record's BMP field or its PCX field.
  RunLengthPage(std::uint16_t bit, int fileType, const char* prefix, bool with32, QWidget* parent)
      : SaveParamsPage(bit, fileType, parent), with32_(with32) {
    auto* form = new QFormLayout(this);
    compression_ = Choices((std::string(prefix) + "Compression").c_str(), {"UNCOMPRESSED", "RLE"}, this);
    colors_ = Choices((std::string(prefix) + "Colors").c_str(), {"B/W", "16", "256", "16M"}, this);
    if (with32) colors_->addItem("16M (32bit)");
    form->addRow("Compression", Watch(compression_, &QComboBox::currentIndexChanged));
    form->addRow("Colors", Watch(colors_, &QComboBox::currentIndexChanged));
  }
  void Load(const IOParams& p) override {
    const int code = with32_ ? p.BmpCompression : p.PcxCompression;
    // Any non-zero compression code shows as "RLE".
    compression_->setCurrentIndex(code != 0 ? 1 : 0);
    colors_->setCurrentIndex(DepthIndex(p, kDepths));
  }
  void Store(IOParams& p) const override {
    // The stored code is the entry's index: 0 for uncompressed, 1 for RLE.
    const auto code = std::uint8_t(compression_->currentIndex());
    if (with32_) p.BmpCompression = code;
    else p.PcxCompression = code;
    // "16M (32bit)" stores as 16M: the alpha channel decides 32-bit pixels.
    StoreDepth(p, kDepths, std::min(colors_->currentIndex(), 3));
  }

 private:
  static inline const std::vector<Depth> kDepths = {{1, 1}, {4, 1}, {8, 1}, {8, 3}};
  bool with32_;
  QComboBox* compression_;
  QComboBox* colors_;
};

class PngPage final : public SaveParamsPage {
 public:
  explicit PngPage(QWidget* parent) : SaveParamsPage(image::ppPNG, image::ioPNG, parent) {
    auto* form = new QFormLayout(this);
    colors_ = Choices("PngColors", {"B/W", "256", "16M"}, this);
    filter_ = Choices("PngFilter", {"None", "Sub", "Paeth"}, this);
    compression_ = Choices("PngCompression", {"None", "1", "2", "3", "4", "5", "6", "7", "8", "Max"}, this);
    interlaced_ = Named<QCheckBox>("PngInterlaced", this);
    interlaced_->setText("Interlaced");
    form->addRow("Colors", Watch(colors_, &QComboBox::currentIndexChanged));
    form->addRow("Filter", Watch(filter_, &QComboBox::currentIndexChanged));
    form->addRow("Compression", Watch(compression_, &QComboBox::currentIndexChanged));
    form->addRow(Watch(interlaced_, &QCheckBox::toggled));
  }
  void Load(const IOParams& p) override {
    // With only three depths, a record with 4 bits per sample matches none of them and so opens on
    // "16M".
    colors_->setCurrentIndex(DepthIndex(p, kDepths));
    filter_->setCurrentIndex(std::clamp(p.PngFilter, 0, 2));
    compression_->setCurrentIndex(std::clamp(p.PngCompression, 0, 9));
    interlaced_->setChecked(p.PngInterlaced);
  }
  void Store(IOParams& p) const override {
    StoreDepth(p, kDepths, colors_->currentIndex());
    // Filter and compression are stored as their entry indices, so "Paeth" writes 2 and "Max"
    // writes 9.
    p.PngFilter = filter_->currentIndex();
    p.PngCompression = compression_->currentIndex();
    p.PngInterlaced = interlaced_->isChecked();
  }

 private:
  static inline const std::vector<Depth> kDepths = {{1, 1}, {8, 1}, {8, 3}};
  QComboBox* colors_;
  QComboBox* filter_;
  QComboBox* compression_;
  QCheckBox* interlaced_;
};

class J2000Page final : public SaveParamsPage {
 public:
  explicit J2000Page(QWidget* parent) : SaveParamsPage(image::ppJ2000, image::ioJ2K, parent) {
    auto* form = new QFormLayout(this);
    // The slider's integer steps stand for a rate from 0 to 1 in thousandths.
    rate_ = Watch(SliderWithNumber("J2000Rate", kRateSteps, form, "Rate", this), &QSlider::valueChanged);
    colorSpace_ = Choices("J2000ColorSpace", {"GrayScale", "RGB", "YCbCr"}, this);
    form->addRow("Photometric", Watch(colorSpace_, &QComboBox::currentIndexChanged));
  }
  void Load(const IOParams& p) override {
    // Rounding and clamping are done in long before the value narrows to int. A J2000Rate of
    // 0.2504 shows as 250, and rates above 1 or below 0 show as 1000 or 0.
    rate_->setValue(int(std::clamp(std::lround(p.J2000Rate * kRateSteps), 0L, long(kRateSteps))));
    colorSpace_->setCurrentIndex(std::clamp(p.J2000ColorSpace, 0, 2));
  }
  void Store(IOParams& p) const override {
    // Slider step 250 stores a rate of 0.25.
    p.J2000Rate = rate_->value() / double(kRateSteps);
    p.J2000ColorSpace = colorSpace_->currentIndex();
    // GrayScale (index 0) stores one sample per pixel; RGB and YCbCr store three.
    p.SamplesPerPixel = p.J2000ColorSpace == 0 ? 1 : 3;
  }

 private:
  static constexpr int kRateSteps = 1000;
  QSlider* rate_;
  QComboBox* colorSpace_;
};

class WebpPage final : public SaveParamsPage {
 public:
  explicit WebpPage(QWidget* parent) : SaveParamsPage(image::ppWEBP, image::ioWEBP, parent) {
    auto* form = new QFormLayout(this);
    quality_ = Watch(SliderWithNumber("WebpQuality", 100, form, "Quality", this), &QSlider::valueChanged);
    method_ = Choices("WebpMethod", {"0 (fast)", "1", "2", "3", "4", "5", "6 (small)"}, this);
    lossless_ = Named<QCheckBox>("WebpLossless", this);
    lossless_->setText("Lossless");
    form->addRow("Method", Watch(method_, &QComboBox::currentIndexChanged));
    form->addRow(Watch(lossless_, &QCheckBox::toggled));
    // Lossless coding has no quality to choose.
    connect(lossless_, &QCheckBox::toggled, quality_, &QWidget::setDisabled);
  }
  void Load(const IOParams& p) override {
    quality_->setValue(std::clamp(p.WebpQuality, 0, 100));
    method_->setCurrentIndex(std::clamp(p.WebpMethod, 0, 6));
    // setChecked emits toggled only when the state changes, and that also sets the quality
    // slider's disabled state. Store still writes the slider's value when it is disabled.
    lossless_->setChecked(p.WebpLossless);
  }
  void Store(IOParams& p) const override {
    p.WebpQuality = quality_->value();
    // The method entry's index is the method number, 0 to 6.
    p.WebpMethod = method_->currentIndex();
    p.WebpLossless = lossless_->isChecked();
  }

 private:
  QSlider* quality_;
  QComboBox* method_;
  QCheckBox* lossless_;
};

// AVIF and HEIC share the record's fields; their pages differ in the names
// of the controls and in what a speed means to the encoder.
class HeifPage final : public SaveParamsPage {
 public:
  // The index of an entry in `speeds` is the stored speed, and Load clamps it to 0..9. AVIF and
  // HEIC pass lists that differ only in their labels.
  HeifPage(std::uint16_t bit, int fileType, const std::string& prefix, std::initializer_list<const char*> speeds,
           QWidget* parent)
      : SaveParamsPage(bit, fileType, parent) {
    auto* form = new QFormLayout(this);
    quality_ = Watch(SliderWithNumber((prefix + "Quality").c_str(), 100, form, "Quality", this), &QSlider::valueChanged);
    speed_ = Choices((prefix + "Speed").c_str(), speeds, this);
    depth_ = Choices((prefix + "BitDepth").c_str(), {"Auto (10 for 16-bit pictures)", "8", "10", "12"}, this);
    lossless_ = Named<QCheckBox>((prefix + "Lossless").c_str(), this);
    lossless_->setText("Lossless");
    form->addRow("Speed", Watch(speed_, &QComboBox::currentIndexChanged));
    form->addRow("Bits", Watch(depth_, &QComboBox::currentIndexChanged));
    form->addRow(Watch(lossless_, &QCheckBox::toggled));
    connect(lossless_, &QCheckBox::toggled, quality_, &QWidget::setDisabled);
  }
  void Load(const IOParams& p) override {
    quality_->setValue(std::clamp(p.HeifQuality, 0, 100));
    speed_->setCurrentIndex(std::clamp(p.HeifSpeed, 0, 9));
    // findText matches the whole text. Bit depths 8, 10 and 12 therefore find their entries, while
    // any other value, 0 included, finds none (-1) and shows "Auto".
    depth_->setCurrentIndex(std::max(depth_->findText(QString::number(p.HeifBitDepth)), 0));
    lossless_->setChecked(p.HeifLossless);
  }
  void Store(IOParams& p) const override {
    p.HeifQuality = quality_->value();
    p.HeifSpeed = speed_->currentIndex();
    // "Auto" stores 0; any other entry stores its number, so "12" gives 12.
    p.HeifBitDepth = depth_->currentIndex() == 0 ? 0 : depth_->currentText().toInt();
    p.HeifLossless = lossless_->isChecked();
  }

 private:
  QSlider* quality_;
  QComboBox* speed_;
  QComboBox* depth_;
  QCheckBox* lossless_;
};

}  // namespace

// Returns 0 for a format the registry does not know, for a known format with no writer, and for a
// writable format whose DialogPage is 0.
std::uint16_t PageOfFileType(int fileType) {
  // Formats listed without a writer of ours have no page to show.
  const image::FileFormatInfo* format = image::FindFormatByType(fileType);
  return format != nullptr && format->Write != nullptr ? format->DialogPage : 0;
}

std::vector<SaveParamsPage*> MakeSaveParamsPages(std::uint16_t pages, QWidget* parent) {
  // The ppAll bit overrides the others: when it is set every page is made, otherwise only the
  // pages whose bits are set.
  const bool all = (pages & image::ppAll) != 0;
  const auto wanted = [&](std::uint16_t bit) { return all || (pages & bit) != 0; };
  std::vector<SaveParamsPage*> made;
  // The order of these tests is the tab order, and each page is parented to `parent`.
  if (wanted(image::ppJPEG)) made.push_back(new JpegPage(parent));
  if (wanted(image::ppTIFF)) made.push_back(new TiffPage(parent));
  if (wanted(image::ppGIF)) made.push_back(new GifPage(parent));
  if (wanted(image::ppBMP)) made.push_back(new RunLengthPage(image::ppBMP, image::ioBMP, "Bmp", true, parent));
  if (wanted(image::ppPCX)) made.push_back(new RunLengthPage(image::ppPCX, image::ioPCX, "Pcx", false, parent));
  if (wanted(image::ppPNG)) made.push_back(new PngPage(parent));
  if (wanted(image::ppJ2000)) made.push_back(new J2000Page(parent));
  if (wanted(image::ppWEBP)) made.push_back(new WebpPage(parent));
  if (wanted(image::ppAVIF))
    made.push_back(new HeifPage(image::ppAVIF, image::ioAVIF, "Avif",
                                {"0 (slow, small)", "1", "2", "3", "4", "5", "6", "7", "8", "9 (fast)"}, parent));
  // x265's presets, in the order the writer gives them for speeds 0 to 9.
  if (wanted(image::ppHEIC) && PageOfFileType(image::ioHEIC) != 0)
    made.push_back(new HeifPage(image::ppHEIC, image::ioHEIC, "Heic",
                                {"0 veryslow", "1 veryslow", "2 slower", "3 slow", "4 medium", "5 fast", "6 faster",
                                 "7 veryfast", "8 superfast", "9 ultrafast"},
                                parent));
  return made;
}

}  // namespace lumastamp::window

// Reading DICOM files: the element walk, the picture description of group
// 0028 and the decoding of one frame (native, RLE, lossless JPEG or JPEG
// through the JPEG reader), followed by the grey mapping.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "formats/dicom/dicom.h"
#include "formats/dicom/dicom_layout.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "image/size_guard.h"

namespace lumastamp::formats::dicom {

namespace {

using image::ErrorKind;
using image::ImageBuffer;
using image::IOParams;
using image::PixelFormatCode;
using image::Progress;
using image::Stream;
using namespace detail;

// Values larger than this are stepped over instead of kept in the tag list:
// a multi-megabyte private blob says nothing `info` could show.
constexpr std::uint32_t kMaxKeptValue = 16u << 20;
// Nested sequences deeper than this are not a picture anyone wrote.
constexpr int kMaxDepth = 64;
// One pair of RLE bytes expands to at most 128 bytes.
constexpr std::uint64_t kRleMaxExpansion = 64;

// Formats a tag as "(GGGG,EEEE)" in upper-case hex for messages. For example, group 0x0028 with
// element 0x0010 gives "(0028,0010)".
std::string TagName(std::uint16_t group, std::uint16_t element) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "(gggg,eeee)";
  for (int i = 0; i < 4; ++i) {
    text[std::size_t(1 + i)] = kHex[(group >> (12 - 4 * i)) & 0xF];
    text[std::size_t(6 + i)] = kHex[(element >> (12 - 4 * i)) & 0xF];
  }
  return text;
}

// Strips spaces and NUL bytes from both ends of a text value.
std::string Trimmed(const std::vector<std::uint8_t>& value) {
  std::string text(value.begin(), value.end());
  const auto isPadding = [](char c) { return c == ' ' || c == '\0'; };
  while (!text.empty() && isPadding(text.back())) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && isPadding(text[first])) ++first;
  return text.substr(first);
}

// Trims spaces only and upper-cases, so photometric names compare without regard to case.
std::string UpperTrimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Tag, VR and value length as ReadHeader found them; length can be kUndefinedLength for sequences,
// items and encapsulated pixel data.
struct ElementHeader {
  std::uint16_t group = 0;
  std::uint16_t element = 0;
  Vr vr;
  std::uint32_t length = 0;
};

// Walks the elements in file order, recording each in params_.DicomTags and collecting the
// top-level group 0028 fields into description_. At top-level pixel data it decodes one frame into
// image_ and stops. Fields taken from group 0002 set the byte order, explicit VR, inflation and
// the decoder later chosen.
class DicomContext {
 public:
  DicomContext(Stream& stream, IOParams& params, ImageBuffer& image, bool paramsOnly, Progress& progress)
      : stream_(&stream), params_(params), image_(image), paramsOnly_(paramsOnly), progress_(progress) {}

  void Run();

 private:
  // Group 0002 is read little endian whatever the transfer syntax says; other groups follow the
  // syntax.
  bool BigEndian(std::uint16_t group) const { return !littleEndian_ && group != kMetaGroup; }
  std::uint16_t U16(const std::uint8_t* p, bool bigEndian) const {
    return bigEndian ? image::GetU16BE(p) : image::GetU16LE(p);
  }
  std::uint32_t U32(const std::uint8_t* p, bool bigEndian) const {
    return bigEndian ? image::GetU32BE(p) : image::GetU32LE(p);
  }

  void SkipPreamble();
  bool MetaGroupEnded();
  bool InflateDataSet();
  bool IsPalette() const;
  void StorePalette(const std::vector<std::uint16_t>& samples);
  void StoreRawGrey(std::vector<std::uint16_t>& samples);
  void StoreDecodedGrey(std::vector<std::uint16_t>& samples);
  void DecodeJpeg2000(const std::vector<std::uint8_t>& frame);
  std::int64_t NativeFrameIndex(std::uint64_t frameBits, std::uint64_t length) const;
  bool ReadHeader(ElementHeader& header);
  bool HandleItemTag(const ElementHeader& header);
  bool ReadValue(const ElementHeader& header, std::vector<std::uint8_t>& value);
  void TakeMetaElement(const ElementHeader& header, const std::vector<std::uint8_t>& value);
  void TakeImageElement(const ElementHeader& header, const std::vector<std::uint8_t>& value);
  void StorePictureFields();

  void DecodePixelData(const ElementHeader& header);
  bool ReadFrame(std::vector<std::uint8_t>& frame);
  // The frame count against the user's limit.
  bool CheckFrames() {
    // max(frames, 1) covers counts of 0 or -1 taken from the file.
    return image::CheckFrameCount(std::uint64_t(std::max(description_.frames, 1)), progress_, "frames in the DICOM file");
  }
  bool ReadItemHeader(std::uint16_t& element, std::uint32_t& length);
  void DecodeNative(const ElementHeader& header);
  void DecodeNativeColor(const std::vector<std::uint8_t>& raw);
  void DecodeNativeColor16(const std::vector<std::uint8_t>& raw);
  void DecodeJpeg(const std::vector<std::uint8_t>& frame);
  void DecodeRle(const std::vector<std::uint8_t>& frame);
  void DecodeLossless(const std::vector<std::uint8_t>& frame);
  bool Allocate(PixelFormatCode format);
  void StoreGrey(std::vector<std::uint16_t>& samples, PixelFormatCode format, bool mapGrey);
  void StoreColor(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue, std::size_t step);
  void ReportShortData(std::uint64_t present, std::uint64_t wanted, const char* what);

  Stream* stream_;  // the file, or the inflated data set of a deflated one
  // Holds the inflated bytes once InflateDataSet has run, and stream_ then points here.
  std::optional<image::MemoryStream> inflated_;
  std::int64_t metaEnd_ = -1;  // where group 0002 ends, when its length is given
  IOParams& params_;
  ImageBuffer& image_;
  bool paramsOnly_;
  Progress& progress_;
  // Switched off only by the explicit big-endian transfer syntax, and never switched back on.
  bool littleEndian_ = true;
  // True for the implicit VR little endian syntax. InflateDataSet resets it, since it reads the
  // inflated data set as explicit VR.
  bool implicitVr_ = false;
  std::string transferSyntax_;
  ImageDescription description_;
  // Nesting level of sequences and items. Elements above level 0 are recorded but never taken into
  // description_.
  int depth_ = 0;
  std::uint64_t keptBytes_ = 0;  // element values kept in the record
};

// If the file is too short for the preamble or the magic does not match, reading restarts at byte
// 0, for files without a preamble.
void DicomContext::SkipPreamble() {
  char magic[4] = {};
  if (stream_->Size() >= kPreambleSize + 4 && stream_->Seek(kPreambleSize) && stream_->ReadExact(magic, 4) &&
      std::memcmp(magic, kMagic, 4) == 0)
    return;
  stream_->Seek(0);
}

// False at the end of the stream (also when it ends inside the header).
bool DicomContext::ReadHeader(ElementHeader& header) {
  std::uint8_t tag[4];
  std::uint8_t next[4];
  // The tag is read little endian first, because the group decides whether the file's byte order
  // applies; the tag is then reread big endian when it does.
  if (!stream_->ReadExact(tag, 4)) return false;
  header.group = image::GetU16LE(tag);
  header.element = image::GetU16LE(tag + 2);
  const bool bigEndian = BigEndian(header.group);
  if (bigEndian) {
    header.group = image::GetU16BE(tag);
    header.element = image::GetU16BE(tag + 2);
  }
  if (!stream_->ReadExact(next, 4)) return false;
  // The dictionary VR for the tag, used when the file gives no VR and in most explicit cases too.
  const Vr known = LookUpVr(header.group, header.element);
  // Item and delimiter tags, and elements the dictionary marks "!!", have no VR field: their next
  // four bytes are a 32-bit length.
  if (header.group == kItemGroup || known.Is("!!")) {
    header.vr = Vr{{'!', '!'}};
    header.length = U32(next, bigEndian);
    return true;
  }
  // Two upper-case letters where a VR belongs mean explicit VR. Group 0002 is always explicit, and
  // in implicit-VR syntaxes these bytes always belong to the length.
  const bool letters = std::isupper(next[0]) && std::isupper(next[1]);
  const bool explicitVr = header.group == kMetaGroup || (letters && !implicitVr_);
  if (!explicitVr) {
    header.vr = known;
    header.length = U32(next, bigEndian);
    return true;
  }
  const Vr fileVr{{char(next[0]), char(next[1])}};
  // The file's VR counts only where the dictionary's is ambiguous ("xs"); otherwise the dictionary
  // wins. The length form below follows the file's VR.
  header.vr = known.Is("xs") ? fileVr : known;
  // Short form: two VR bytes and a 16-bit length. Long form: the VR, two reserved bytes, then a
  // 32-bit length in the following four bytes.
  if (!HasLongLength(fileVr)) {
    header.length = U16(next + 2, bigEndian);
    return true;
  }
  std::uint8_t length[4];
  if (!stream_->ReadExact(length, 4)) return false;
  header.length = U32(length, bigEndian);
  return true;
}

// Items and delimiters only open and close nesting levels; an item of
// known length is kept like any element. False ends the walk.
bool DicomContext::HandleItemTag(const ElementHeader& header) {
  // A delimiter closes one level; a stray one at level 0 is ignored.
  if (header.element == kItemDelimiter || header.element == kSequenceDelimiter) {
    if (depth_ > 0) --depth_;
    return true;
  }
  // An item of undefined length opens a level that its item delimiter closes.
  if (header.length == kUndefinedLength) {
    if (++depth_ > kMaxDepth) {
      progress_.Fail(ErrorKind::Corrupt, "sequences nested more than " + std::to_string(kMaxDepth) + " deep");
      return false;
    }
    return true;
  }
  std::vector<std::uint8_t> value;
  if (!ReadValue(header, value)) return false;
  // Recorded with VR "!!" at the level of the sequence that holds it.
  params_.DicomTags.Add({header.group, header.element, header.length, "!!", std::move(value), depth_});
  return true;
}

// On success value holds the length bytes plus one trailing zero, which the element takers drop
// with end() - 1. A value of length 0 is a single zero byte.
bool DicomContext::ReadValue(const ElementHeader& header, std::vector<std::uint8_t>& value) {
  // The comparison is done in 64 bits, so a length near 4 GiB cannot wrap.
  if (std::int64_t(header.length) > stream_->Remaining()) {
    progress_.Fail(ErrorKind::Truncated, "element " + TagName(header.group, header.element) + " of " +
                                             std::to_string(header.length) + " bytes runs past the end of the file");
    return false;
  }
  // Oversized values are skipped. The single zero byte makes them look empty to TakeMetaElement
  // and TakeImageElement.
  if (header.length > kMaxKeptValue) {
    value.assign(1, 0);
    return stream_->Skip(header.length);
  }
  // Every kept value stays in the record, so together they are one
  // metadata block as far as the limit goes.
  keptBytes_ += header.length;
  if (!image::CheckMetadataSize(keptBytes_, progress_, "the DICOM elements")) return false;
  value.assign(std::size_t(header.length) + 1, 0);
  // ReadExact is not called for empty values.
  return header.length == 0 || stream_->ReadExact(value.data(), header.length);
}

// The data set after group 0002 of a deflated file is one raw deflate
// stream; the group's length says where it starts, and without it the first
// tag outside group 0002 does.
bool DicomContext::MetaGroupEnded() {
  // With the group length known, the end is a fixed position; this is called only between
  // elements.
  if (metaEnd_ >= 0) return stream_->Position() >= metaEnd_;
  std::uint8_t group[2];
  const std::int64_t at = stream_->Position();
  // Peeks at the next group number and rewinds. A stream ending here gives false, so ReadHeader
  // then ends the walk.
  const bool ended = stream_->ReadExact(group, 2) && image::GetU16LE(group) != kMetaGroup;
  stream_->Seek(at);
  return ended;
}

bool DicomContext::InflateDataSet() {
  // Everything after group 0002 is the deflated data set.
  const std::int64_t left = stream_->Remaining();
  std::vector<std::uint8_t> deflated(std::size_t(std::max<std::int64_t>(left, 0)));
  if (!deflated.empty() && !stream_->ReadExact(deflated.data(), deflated.size())) return false;
  // Room for the largest picture the program accepts (3 samples of 16
  // bits) and the elements around it; a bomb fails instead.
  const std::uint64_t limit = image::MaxPixels() * 6 + (64u << 20);
  std::vector<std::uint8_t> data;
  const std::string error = InflateRaw(deflated, limit, data);
  if (!error.empty()) {
    // InflateRaw's message picks the error kind: "larger" means too large, "early" means
    // truncated, and anything else means corrupt.
    progress_.Fail(error.find("larger") != std::string::npos ? ErrorKind::TooLarge
                   : error.find("early") != std::string::npos ? ErrorKind::Truncated
                                                              : ErrorKind::Corrupt,
                   "deflated DICOM: " + error);
    return false;
  }
  inflated_.emplace(std::move(data));
  // From here every read, Position and Remaining apply to the inflated bytes, with positions
  // counted from 0.
  stream_ = &*inflated_;
  // The inflated data set is read as explicit VR.
  implicitVr_ = false;
  return true;
}

void DicomContext::TakeMetaElement(const ElementHeader& header, const std::vector<std::uint8_t>& value) {
  // A size of 5 is a 4-byte length plus the trailing zero. The group length counts bytes after
  // this element, so it is added to the position right after its value.
  if (header.element == kMetaGroupLength && value.size() == 5)
    metaEnd_ = stream_->Position() + std::int64_t(image::GetU32LE(value.data()));
  if (header.element != kTransferSyntax) return;
  // Drops the trailing zero and then the padding, since the comparisons with the syntax constants
  // need the exact text.
  transferSyntax_ = Trimmed({value.begin(), value.end() - 1});
  if (transferSyntax_ == kExplicitBigEndian) littleEndian_ = false;
  implicitVr_ = transferSyntax_ == kImplicitLittleEndian;
}

// Takes the picture fields of group 0028. A binary number is read only when the VR's element size
// and the value's size agree on 2 or 4 bytes; text fields use the trimmed value.
void DicomContext::TakeImageElement(const ElementHeader& header, const std::vector<std::uint8_t>& value) {
  const std::size_t size = value.size() - 1;
  const bool bigEndian = BigEndian(header.group);
  const int elementSize = ElementSize(header.vr);
  std::optional<long long> number;
  // 2-byte values are signed for SS and unsigned otherwise.
  if (elementSize == 2 && size == 2)
    number = header.vr.Is("SS") ? std::int16_t(U16(value.data(), bigEndian)) : U16(value.data(), bigEndian);
  else if (elementSize == 4 && size == 4 && !header.vr.Is("FL"))
    number = header.vr.Is("SL") ? std::int32_t(U32(value.data(), bigEndian)) : U32(value.data(), bigEndian);
  const std::string text = Trimmed({value.begin(), value.end() - 1});
  // Leaves the field unchanged when no binary number was read, for example for a value of the
  // wrong size. Otherwise it clamps to the int range.
  const auto small = [&](int& field) {
    if (number) field = int(std::clamp<long long>(*number, -0x7FFFFFFF, 0x7FFFFFFF));
  };
  ImageDescription& d = description_;
  switch (header.element) {
    case kSamplesPerPixel: small(d.samplesPerPixel); break;
    case kPhotometric: d.photometric = text; break;
    case kPlanarConfiguration: small(d.planarConfiguration); break;
    case kNumberOfFrames: {
      // Number of Frames is text, and only its first value counts. Unreadable text gives 1;
      // otherwise the value is clamped to -1..0x7FFFFFFF.
      const std::string first = text.substr(0, text.find('\\'));
      long long frames = 0;
      const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), frames);
      d.frames = error == std::errc() && end != first.data() ? int(std::clamp<long long>(frames, -1, 0x7FFFFFFF)) : 1;
      break;
    }
    case kRows: small(d.rows); break;
    case kColumns: small(d.columns); break;
    case kBitsAllocated: small(d.bitsAllocated); break;
    case kBitsStored: small(d.bitsStored); break;
    case kPixelRepresentation: small(d.pixelRepresentation); break;
    case kWindowCenter:
      // Multi-valued windows use their first value, with -1 as the fallback that means no window.
      d.windowCenter = FirstDecimal(text, -1);
      // A centre of 0 is also turned into -1, so WindowAndStretch then applies no window.
      if (d.windowCenter == 0) d.windowCenter = -1;
      break;
    case kWindowWidth: d.windowWidth = FirstDecimal(text, -1); break;
    // The defaults 0 and 1 leave values as stored.
    case kRescaleIntercept: d.rescaleIntercept = FirstDecimal(text, 0); break;
    case kRescaleSlope: d.rescaleSlope = FirstDecimal(text, 1); break;
    default:
      // The red, green and blue descriptors lie at three consecutive elements, as do the three
      // data elements; the offset from the red one picks the channel.
      if (header.element >= kRedLutDescriptor && header.element < kRedLutDescriptor + 3)
        d.lutDescriptor[std::size_t(header.element - kRedLutDescriptor)].assign(value.begin(), value.end() - 1);
      else if (header.element >= kRedLutData && header.element < kRedLutData + 3)
        d.lutData[std::size_t(header.element - kRedLutData)].assign(value.begin(), value.end() - 1);
      break;
  }
}

// Each bit count fills in for the other when it is missing; DecodePixelData checks the pair
// afterwards.
void DicomContext::StorePictureFields() {
  ImageDescription& d = description_;
  if (d.bitsStored == 0) d.bitsStored = d.bitsAllocated;
  if (d.bitsAllocated == 0) d.bitsAllocated = d.bitsStored;
  params_.BitsPerSample = d.bitsStored;
  params_.SamplesPerPixel = d.samplesPerPixel;
  params_.Width = params_.OriginalWidth = d.columns;
  params_.Height = params_.OriginalHeight = d.rows;
}

void DicomContext::Run() {
  SkipPreamble();
  bool pixelDataSeen = false;
  ElementHeader header;
  while (!progress_.Aborting()) {
    // Deflation is checked before each header because the deflated data begins at the first
    // element boundary past group 0002. It happens once, and a failure ends the walk with its
    // error already reported.
    if (!inflated_ && transferSyntax_ == kDeflatedLittleEndian && MetaGroupEnded() && !InflateDataSet()) break;
    if (!ReadHeader(header)) break;
    if (header.group == kItemGroup) {
      if (!HandleItemTag(header)) break;
      continue;
    }
    // Pixel data nested in a sequence, such as an icon, is handled like any other element; only
    // top-level pixel data is decoded.
    if (header.group == kPixelDataGroup && header.element == kPixelDataElement && depth_ == 0) {
      pixelDataSeen = true;
      StorePictureFields();
      // Refused before a frame is decoded, not after all of them.
      if (!CheckFrames()) break;
      // With paramsOnly nothing is decoded. Either way the walk ends here, so elements after the
      // pixel data are never read.
      if (!paramsOnly_) DecodePixelData(header);
      break;
    }
    if (header.length == kUndefinedLength) {
      // A sequence (or nested pixel data) whose end is its delimiter.
      params_.DicomTags.Add({header.group, header.element, header.length, header.vr.Text(), {0}, depth_});
      if (++depth_ > kMaxDepth) {
        progress_.Fail(ErrorKind::Corrupt, "sequences nested more than " + std::to_string(kMaxDepth) + " deep");
        break;
      }
      continue;
    }
    std::vector<std::uint8_t> value;
    if (!ReadValue(header, value)) break;
    // Elements inside sequences (icons, referenced images) describe other
    // pictures than this one.
    if (depth_ == 0 && header.group == kMetaGroup) TakeMetaElement(header, value);
    if (depth_ == 0 && header.group == kImageGroup) TakeImageElement(header, value);
    params_.DicomTags.Add({header.group, header.element, header.length, header.vr.Text(), std::move(value), depth_});
  }
  // A refused count returns before SetImageCount. When already aborting, the check is skipped and
  // the count is still set.
  if (!progress_.Aborting() && !CheckFrames()) return;
  params_.SetImageCount(description_.frames);
  // Pixel data was never seen and nothing failed earlier, so the file is reported truncated.
  if (!pixelDataSeen && !progress_.Aborting())
    progress_.Fail(ErrorKind::Truncated, "the file ends before its pixel data");
}

// ---------------------------------------------------------------- pixel data

bool DicomContext::ReadItemHeader(std::uint16_t& element, std::uint32_t& length) {
  // Reads an 8-byte item header in the file's byte order: group, element and a 32-bit length. It
  // returns false on a short read or a group other than the item group; the eight bytes are
  // consumed either way.
  std::uint8_t bytes[8];
  if (!stream_->ReadExact(bytes, 8)) return false;
  const bool bigEndian = !littleEndian_;
  if (U16(bytes, bigEndian) != kItemGroup) return false;
  element = U16(bytes + 2, bigEndian);
  length = U32(bytes + 4, bigEndian);
  return true;
}

// Reports a truncated error that states how many bytes were present against how many were needed.
void DicomContext::ReportShortData(std::uint64_t present, std::uint64_t wanted, const char* what) {
  progress_.Fail(ErrorKind::Truncated, std::string(what) + " holds " + std::to_string(present) + " of the " +
                                           std::to_string(wanted) + " bytes that rows x columns need");
}

// The fragments of the chosen frame of encapsulated data, joined.
bool DicomContext::ReadFrame(std::vector<std::uint8_t>& frame) {
  // The first item is the basic offset table, whose length may be 0.
  std::uint16_t element = 0;
  std::uint32_t tableLength = 0;
  if (!ReadItemHeader(element, tableLength) || element != kItem) {
    progress_.Fail(ErrorKind::Corrupt, "encapsulated pixel data does not start with an item");
    return false;
  }
  if (std::int64_t(tableLength) > stream_->Remaining()) {
    progress_.Fail(ErrorKind::Truncated, "the frame offset table runs past the end of the file");
    return false;
  }
  std::vector<std::uint8_t> table(tableLength);
  if (tableLength > 0 && !stream_->ReadExact(table.data(), table.size())) return false;
  // Table offsets count from the first byte after the table, which is the item tag of the first
  // fragment.
  const std::int64_t tableEnd = stream_->Position();
  // Each entry is a 32-bit offset, and a partial entry at the end is ignored.
  const std::int64_t entries = std::int64_t(tableLength / 4);
  const std::int64_t frames = std::max(description_.frames, 1);
  std::int64_t frameEnd = stream_->Size();
  bool oneItem = false;
  if (entries > 0) {
    // The wanted frame is clamped to the frames both declared and listed. Example: 3 declared, 5
    // entries and index 7 give 2.
    const std::int64_t index = std::clamp<std::int64_t>(params_.ImageIndex(), 0, std::min(frames, entries) - 1);
    const bool bigEndian = !littleEndian_;
    const auto offsetOf = [&](std::int64_t i) { return tableEnd + U32(&table[std::size_t(i) * 4], bigEndian); };
    if (!image::SeekWithin(*stream_, offsetOf(index), progress_, "the frame offset")) return false;
    // The next frame's offset ends this one; the last frame runs until a non-item tag or the end
    // of the stream.
    if (index + 1 < entries) frameEnd = offsetOf(index + 1);
  } else if (frames > 1) {
    // Without a table each frame is one fragment.
    oneItem = true;
    // Skips the items of all frames before the wanted one, using their lengths.
    for (std::int64_t skip = std::clamp<std::int64_t>(params_.ImageIndex(), 0, frames - 1); skip > 0; --skip) {
      std::uint32_t length = 0;
      if (!ReadItemHeader(element, length) || element != kItem || !stream_->Skip(length) ||
          stream_->Position() > stream_->Size()) {
        progress_.Fail(ErrorKind::Corrupt, "the file holds fewer frames than it declares");
        return false;
      }
    }
  }
  // Joins fragments into frame until the next frame's offset or a non-item tag, normally the
  // sequence delimiter. When each frame is one item, it stops after the first fragment.
  for (bool first = true;; first = false) {
    std::uint32_t length = 0;
    const std::int64_t itemStart = stream_->Position();
    // A non-item after at least one fragment ends the frame. Its eight bytes are consumed, and
    // nothing more is read.
    if (!ReadItemHeader(element, length) || element != kItem) {
      if (first) {
        progress_.Fail(ErrorKind::Corrupt, "the frame does not start with an item");
        return false;
      }
      break;
    }
    if (std::int64_t(length) > stream_->Remaining()) {
      progress_.Fail(ErrorKind::Truncated, "a pixel data fragment of " + std::to_string(length) +
                                               " bytes runs past the end of the file");
      return false;
    }
    // Later fragments stop at the next frame's offset; the first fragment is always taken.
    if (!first && itemStart >= frameEnd) break;
    const std::size_t at = frame.size();
    frame.resize(at + length);
    if (length > 0 && !stream_->ReadExact(frame.data() + at, length)) return false;
    if (oneItem) break;
  }
  return true;
}

// Checks the picture size, the samples per pixel and the bit counts. It then peeks at the first
// tag to tell native from encapsulated data, and hands one frame to the matching decoder.
void DicomContext::DecodePixelData(const ElementHeader& header) {
  const ImageDescription& d = description_;
  if (!image::CheckPictureSize(d.columns, d.rows, progress_)) return;
  if (d.samplesPerPixel != 1 && d.samplesPerPixel != 3) {
    progress_.Fail(ErrorKind::Unsupported, std::to_string(d.samplesPerPixel) + " samples per pixel");
    return;
  }
  if (d.bitsStored < 1 || d.bitsStored > 16 || d.bitsStored > d.bitsAllocated) {
    progress_.Fail(ErrorKind::Unsupported, "bits stored " + std::to_string(d.bitsStored) + " with bits allocated " +
                                               std::to_string(d.bitsAllocated));
    return;
  }
  std::uint8_t peek[4];
  const std::int64_t start = stream_->Position();
  // Encapsulated data starts with an item tag, the offset table, right after the pixel data
  // header. The Seek undoes the peek in either case.
  const bool encapsulated = stream_->ReadExact(peek, 4) && U16(peek, !littleEndian_) == kItemGroup &&
                            U16(peek + 2, !littleEndian_) == kItem;
  stream_->Seek(start);
  if (!encapsulated) {
    // Native data needs a defined length; an undefined length promises items, so a missing item is
    // corrupt.
    if (header.length == kUndefinedLength) {
      progress_.Fail(ErrorKind::Corrupt, "pixel data of undefined length does not start with an item");
      return;
    }
    DecodeNative(header);
  } else {
    std::vector<std::uint8_t> frame;
    if (!ReadFrame(frame)) return;
    // The transfer syntax picks the decoder; each one gets the same joined fragments.
    if (transferSyntax_ == kJpegBaseline || transferSyntax_ == kJpegExtended)
      DecodeJpeg(frame);
    else if (transferSyntax_ == kJpegLossless || transferSyntax_ == kJpegLosslessFirstOrder)
      DecodeLossless(frame);
    else if (transferSyntax_ == kRleLossless)
      DecodeRle(frame);
    else if (transferSyntax_ == kJpeg2000Lossless || transferSyntax_ == kJpeg2000)
      DecodeJpeg2000(frame);
    else
      progress_.Fail(ErrorKind::Unsupported, "compressed transfer syntax " + transferSyntax_ + " is not supported");
  }
  // Pixels kept in a mapped file are held as 24-bit there.
  if (image_.Location() == image::locFile && !image_.IsEmpty() && image_.PixelFormat() != image::pf24RGB &&
      image_.PixelFormat() != image::pf1g)
    image_.SetPixelFormat(image::pf24RGB);
}

// Sized from description_, which DecodeJpeg first updates to the JPEG's own size.
bool DicomContext::Allocate(PixelFormatCode format) {
  if (image_.Allocate(description_.columns, description_.rows, format)) return true;
  progress_.Fail(ErrorKind::TooLarge, "cannot allocate a picture of " + std::to_string(description_.columns) +
                                          " x " + std::to_string(description_.rows) + " pixels");
  return false;
}

// Grey samples (raw, or already 0..M when `mapGrey` is false) into the
// picture, mapped and inverted as the file asks.
void DicomContext::StoreGrey(std::vector<std::uint16_t>& samples, PixelFormatCode format, bool mapGrey) {
  // 16-bit grey maps into 0..65535, and every other format into 0..255.
  const std::uint32_t maxValue = format == image::pf16g ? 65535 : 255;
  if (mapGrey) WindowAndStretch(samples, description_, maxValue);
  // MONOCHROME1 shows low values bright, so each sample becomes maxValue minus itself, with values
  // above maxValue counted as maxValue.
  if (UpperTrimmed(description_.photometric) == "MONOCHROME1")
    for (std::uint16_t& s : samples) s = std::uint16_t(maxValue - std::min<std::uint32_t>(s, maxValue));
  if (!Allocate(format)) return;
  const int width = description_.columns;
  // samples holds rows x columns values, one row after another.
  for (int y = 0; y < description_.rows; ++y) {
    std::uint8_t* row = image_.Scanline(y);
    const std::uint16_t* in = samples.data() + std::size_t(y) * std::size_t(width);
    // 16-bit grey is written little endian, two bytes per pixel.
    if (format == image::pf16g)
      for (int x = 0; x < width; ++x) image::PutU16LE(row + 2 * x, in[x]);
    else
      for (int x = 0; x < width; ++x) row[x] = std::uint8_t(in[x]);
  }
}

// Three planes (or one interleaved run with `step` 3) into blue-green-red.
void DicomContext::StoreColor(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                              std::size_t step) {
  if (!Allocate(image::pf24RGB)) return;
  // Samples of fewer than 8 bits move to the top of the byte; for example, bitsStored 6 turns 63
  // into 252. With 8 bits the shift is 0.
  const int shift = 8 - description_.bitsStored;
  std::size_t i = 0;
  for (int y = 0; y < description_.rows; ++y) {
    std::uint8_t* row = image_.Scanline(y);
    // i advances by step per pixel: 3 for interleaved triples, or 1 for separate planes.
    for (int x = 0; x < description_.columns; ++x, i += step) {
      // Output bytes go blue, then green, then red.
      row[3 * x] = std::uint8_t(blue[i] << shift);
      row[3 * x + 1] = std::uint8_t(green[i] << shift);
      row[3 * x + 2] = std::uint8_t(red[i] << shift);
    }
  }
}

// Frames of native data follow each other without gaps (1-bit frames not
// even at byte boundaries). The index is kept to the frames the file both
// declares and holds, so a bad count cannot point past the data.
std::int64_t DicomContext::NativeFrameIndex(std::uint64_t frameBits, std::uint64_t length) const {
  // Counts the whole frames the length holds. Example: frames of 512 x 512 x 16 bits (4194304
  // bits) in 1000000 bytes give 8000000 / 4194304 = 1 frame, so any index becomes 0.
  const std::uint64_t held = frameBits == 0 ? 1 : length * 8 / frameBits;
  // At least one frame counts even when none fits, so the clamp range is never empty.
  const std::int64_t frames = std::int64_t(std::min<std::uint64_t>(std::uint64_t(std::max(description_.frames, 1)),
                                                                   std::max<std::uint64_t>(held, 1)));
  return std::clamp<std::int64_t>(params_.ImageIndex(), 0, frames - 1);
}

// Reads one native frame: it locates the frame's bits in the value, reads them into a zero-filled
// buffer and sends them to the colour or grey path. Data shorter than the frame is decoded as far
// as it goes and then reported.
void DicomContext::DecodeNative(const ElementHeader& header) {
  const ImageDescription& d = description_;
  const std::uint64_t pixels = std::uint64_t(d.columns) * std::uint64_t(d.rows);
  const int allocated = d.bitsAllocated;
  const bool color = d.samplesPerPixel == 3;
  // 16-bit colour is RGB only: the YBR forms are 8-bit by their definition.
  const bool color16 = color && allocated == 16 && UpperTrimmed(d.photometric) == "RGB";
  // Accepted cases are 8-bit colour, 16-bit RGB, and grey of 1, 8 or 16 allocated bits. 8
  // allocated bits may not hold more than 8 stored.
  if ((color && allocated != 8 && !color16) || (!color && allocated != 1 && allocated != 8 && allocated != 16) ||
      (allocated == 8 && d.bitsStored > 8)) {
    progress_.Fail(ErrorKind::Unsupported, std::to_string(d.samplesPerPixel) + " samples of " +
                                               std::to_string(allocated) + " allocated bits");
    return;
  }
  std::uint64_t frameBits = pixels * std::uint64_t(d.samplesPerPixel) * std::uint64_t(allocated);
  if (color && UpperTrimmed(d.photometric) == "YBR_FULL_422")
    frameBits = std::uint64_t(d.rows) * ((std::uint64_t(d.columns) + 1) / 2) * 4 * 8;
  // The element length is capped at what the stream still holds.
  const std::uint64_t length = std::min<std::uint64_t>(header.length, std::uint64_t(stream_->Remaining()));
  // Frames lie back to back from the first bit of the value.
  const std::uint64_t firstBit = std::uint64_t(NativeFrameIndex(frameBits, length)) * frameBits;
  // Only 1-bit frames can start inside a byte. Example: 10 x 10 1-bit frames at index 1 give
  // firstBit 100, skip 12 bytes, bitShift 4, and wanted (4 + 100 + 7) / 8 = 13 bytes.
  const std::uint64_t bitShift = firstBit % 8;
  const std::uint64_t wanted = (bitShift + frameBits + 7) / 8;
  const std::uint64_t skip = firstBit / 8;
  // present is what the value holds from the skip onward, up to wanted.
  const std::uint64_t present = std::min(wanted, length - std::min(length, skip));
  // A picture far larger than its data is not worth a buffer.
  if (wanted - present > std::max<std::uint64_t>(present, 1u << 20)) {
    ReportShortData(present, wanted, "the pixel data");
    return;
  }
  // Bytes beyond present stay zero and decode as zero samples.
  std::vector<std::uint8_t> raw(wanted, 0);
  // Skip moves from the start of the value to the chosen frame.
  if (!stream_->Skip(std::int64_t(skip)) || !stream_->ReadExact(raw.data(), present)) return;

  if (color16) {
    DecodeNativeColor16(raw);
  } else if (color) {
    DecodeNativeColor(raw);
  } else {
    std::vector<std::uint16_t> samples(pixels);
    const bool bigEndian = !littleEndian_;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (allocated == 1) {
        const std::uint64_t bit = bitShift + i;
        samples[i] = (raw[bit / 8] >> (bit % 8)) & 1u;  // bits fill each byte from its lowest
      } else {
        // 16-bit samples follow the file's byte order.
        samples[i] = allocated == 8 ? raw[i] : U16(&raw[2 * i], bigEndian);
      }
    }
    StoreRawGrey(samples);
  }
  // The picture is stored first, then the shortfall is reported.
  if (present < wanted) ReportShortData(present, wanted, "the pixel data");
}

// Single samples from a compressed frame: palette indexes, or grey mapped
// at 8 or 16 bits.
void DicomContext::StoreDecodedGrey(std::vector<std::uint16_t>& samples) {
  // Palette indexes go through the colour tables. Other grey becomes 16-bit above 8 stored bits
  // and 8-bit otherwise, and both are window-mapped and stretched.
  if (IsPalette())
    StorePalette(samples);
  else
    StoreGrey(samples, description_.bitsStored > 8 ? image::pf16g : image::pf8g, true);
}

// Palettes are used only for single-sample pictures named "PALETTE COLOR".
bool DicomContext::IsPalette() const {
  return description_.samplesPerPixel == 1 && UpperTrimmed(description_.photometric) == "PALETTE COLOR";
}

// Stored single samples of native data: palette indexes, grey of more than
// 8 bits (mapped), or grey of up to 8 bits (shown as stored).
void DicomContext::StoreRawGrey(std::vector<std::uint16_t>& samples) {
  const ImageDescription& d = description_;
  if (IsPalette()) {
    StorePalette(samples);
  } else if (d.bitsAllocated == 16 && d.bitsStored > 8) {
    StoreGrey(samples, image::pf16g, true);
  } else {
    // Up to 8 bits are shown as they are, moved to the top of the byte.
    const int shift = 8 - d.bitsStored;
    const std::uint32_t mask = (1u << d.bitsStored) - 1;
    // Bits above bitsStored are dropped before the shift; for example, bitsStored 4 turns 0x0F
    // into 0xF0.
    for (std::uint16_t& s : samples) s = std::uint16_t(((s & mask) << shift) & 0xFF);
    // mapGrey false means no window or stretch, but StoreGrey still inverts MONOCHROME1.
    StoreGrey(samples, image::pf8g, false);
  }
}

// Palette indexes through the file's red, green and blue tables. Segmented
// tables (a compact form a few writers use) are not read.
void DicomContext::StorePalette(const std::vector<std::uint16_t>& samples) {
  const ImageDescription& d = description_;
  std::array<PaletteChannel, 3> channels;
  static constexpr const char* kNames[] = {"red", "green", "blue"};
  for (std::size_t c = 0; c < 3; ++c) {
    // For signed pixel data the descriptor's first mapped value is read as signed.
    const std::string error = ReadPaletteChannel(d.lutDescriptor[c], d.lutData[c], !littleEndian_,
                                                 d.pixelRepresentation == 1, channels[c]);
    if (!error.empty()) {
      progress_.Fail(ErrorKind::Corrupt, std::string("PALETTE COLOR ") + kNames[c] + " table: " + error);
      return;
    }
  }
  const bool isSigned = d.pixelRepresentation == 1;
  std::vector<std::uint8_t> triples(samples.size() * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Indexes are read like grey samples, with stored bits and sign, before each channel maps them
    // to a level.
    const std::int32_t index = SampleValue(samples[i], d.bitsStored, isSigned);
    for (std::size_t c = 0; c < 3; ++c) triples[3 * i + c] = channels[c](index);
  }
  // StoreColor shifts by 8 - bitsStored. Setting 8 for the call leaves the levels unshifted, and
  // the file's value is put back afterwards.
  const int bitsStored = description_.bitsStored;
  description_.bitsStored = 8;  // the levels are whole bytes, whatever the indexes were
  StoreColor(triples.data(), triples.data() + 1, triples.data() + 2, 3);
  description_.bitsStored = bitsStored;
}

// Full-range YCbCr as colour pictures from ultrasound and secondary
// capture store it; shown as RGB.
void YCbCrToRgb(std::uint8_t* pixel) {
  // Full-range conversion: Cb and Cr are centred on 128, and the results are rounded and clamped
  // to 0..255. Example: Y 100 with Cr 228 gives red 100 + 1.402 x 100 = 240.2, stored as 240.
  const double y = pixel[0];
  const double cb = double(pixel[1]) - 128;
  const double cr = double(pixel[2]) - 128;
  const auto byte = [](double v) { return std::uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0)); };
  pixel[0] = byte(y + 1.402 * cr);
  pixel[1] = byte(y - 0.344136 * cb - 0.714136 * cr);
  pixel[2] = byte(y + 1.772 * cb);
}

// Gathers 8-bit colour into interleaved triples from any of the three layouts, converts YBR to
// RGB, then stores the result.
void DicomContext::DecodeNativeColor(const std::vector<std::uint8_t>& raw) {
  const std::size_t columns = std::size_t(description_.columns);
  const std::size_t pixels = columns * std::size_t(description_.rows);
  const std::string photometric = UpperTrimmed(description_.photometric);
  std::vector<std::uint8_t> triples(pixels * 3);
  if (photometric == "YBR_FULL_422") {
    // Two lumas share one Cb and one Cr: Y1 Y2 Cb Cr.
    const std::size_t pairsPerRow = (columns + 1) / 2;
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::size_t y = i / columns;
      const std::size_t x = i % columns;
      // Example: with 3 columns, pairsPerRow is 2, and pixel x 2 of row 1 reads the pair at byte
      // (1 x 2 + 1) x 4 = 12, taking its luma from pair[0].
      const std::uint8_t* pair = &raw[(y * pairsPerRow + x / 2) * 4];
      triples[3 * i] = pair[x % 2];
      triples[3 * i + 1] = pair[2];
      triples[3 * i + 2] = pair[3];
    }
  } else if (description_.planarConfiguration == 1) {
    // Planar data holds all reds, then all greens, then all blues, each plane pixels bytes long.
    for (std::size_t i = 0; i < pixels; ++i)
      for (std::size_t c = 0; c < 3; ++c) triples[3 * i + c] = raw[c * pixels + i];
  } else {
    // raw holds at least pixels x 3 bytes here, because wanted was sized from the whole frame.
    std::copy(raw.begin(), raw.begin() + std::ptrdiff_t(pixels * 3), triples.begin());
  }
  // By this point each YBR_FULL_422 pixel has its own Y, Cb and Cr triple.
  if (photometric == "YBR_FULL" || photometric == "YBR_FULL_422")
    for (std::size_t i = 0; i < pixels; ++i) YCbCrToRgb(&triples[3 * i]);
  StoreColor(triples.data(), triples.data() + 1, triples.data() + 2, 3);
}

// 16-bit RGB keeps its depth: the stored bits are moved to the top of each
// 16-bit sample, as 8-bit samples are moved to the top of their byte.
void DicomContext::DecodeNativeColor16(const std::vector<std::uint8_t>& raw) {
  const ImageDescription& d = description_;
  if (!Allocate(image::pfRGB48)) return;
  const std::size_t columns = std::size_t(d.columns);
  const std::size_t pixels = columns * std::size_t(d.rows);
  // Example: bitsStored 12 turns 0x0ABC into 0xABC0.
  const int shift = 16 - d.bitsStored;
  const std::uint32_t mask = (1u << d.bitsStored) - 1;
  const bool bigEndian = !littleEndian_;
  const bool planar = d.planarConfiguration == 1;
  const auto sample = [&](std::size_t pixel, std::size_t c) {
    // Planar data keeps each channel as a whole plane; interleaved data stores R, G, B per pixel.
    const std::size_t index = planar ? c * pixels + pixel : 3 * pixel + c;
    return std::uint16_t((U16(&raw[2 * index], bigEndian) & mask) << shift);
  };
  for (int y = 0; y < d.rows; ++y) {
    std::uint8_t* row = image_.Scanline(y);
    const std::size_t first = std::size_t(y) * columns;
    for (std::size_t x = 0; x < columns; ++x)
      for (std::size_t c = 0; c < 3; ++c) image::PutU16LE(row + 6 * x + 2 * c, sample(first + x, c));
  }
}

// The JPEG reader decodes straight into image_. An 8-bit grey result is read back as samples and
// mapped like other grey, while any other result stays as the reader stored it.
void DicomContext::DecodeJpeg(const std::vector<std::uint8_t>& frame) {
  image::MemoryStream data{std::span<const std::uint8_t>(frame)};
  IOParams scratch;  // the JPEG's own fields must not replace the DICOM ones
  jpeg::JpegReadOptions options;
  // Set for single-sample pictures; only an 8-bit grey result takes the mapping path below.
  options.nativePixelFormat = description_.samplesPerPixel == 1;
  options.readIcc = false;
  options.parseMetadata = false;
  jpeg::ReadJpeg(data, image_, scratch, progress_, options);
  if (progress_.Aborting() || image_.PixelFormat() != image::pf8g) return;
  const int width = image_.Width();
  const int height = image_.Height();
  ImageDescription& d = description_;
  // The JPEG's own size replaces rows and columns, so the allocation in StoreGrey matches the
  // samples. bitsStored 8 drives the mapping.
  d.columns = width;
  d.rows = height;
  d.bitsStored = 8;
  std::vector<std::uint16_t> samples(std::size_t(width) * std::size_t(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = image_.Scanline(y);
    std::copy(row, row + width, samples.begin() + std::ptrdiff_t(y) * width);
  }
  // StoreGrey allocates image_ as 8-bit grey again and writes the mapped samples into it.
  StoreGrey(samples, image::pf8g, true);
}

void DicomContext::DecodeRle(const std::vector<std::uint8_t>& frame) {
  const ImageDescription& d = description_;
  const std::size_t pixels = std::size_t(d.columns) * std::size_t(d.rows);
  const bool color = d.samplesPerPixel == 3;
  if ((color && d.bitsAllocated != 8) || (!color && d.bitsAllocated != 8 && d.bitsAllocated != 16)) {
    progress_.Fail(ErrorKind::Unsupported, "RLE data of " + std::to_string(d.samplesPerPixel) + " samples of " +
                                               std::to_string(d.bitsAllocated) + " bits");
    return;
  }
  // Segments needed: 3 for colour, one per channel, or 1 or 2 for grey, one per byte of the
  // sample.
  const std::size_t wanted = color ? 3 : std::size_t(d.bitsAllocated / 8);
  // The RLE header is 64 bytes: a 32-bit segment count followed by fifteen 32-bit offsets, all
  // little endian.
  if (frame.size() < 64) {
    progress_.Fail(ErrorKind::Corrupt, "RLE header cut off");
    return;
  }
  const std::uint32_t segments = image::GetU32LE(frame.data());
  // Segments beyond the needed ones are allowed and not decoded.
  if (segments < wanted || segments > 15) {
    progress_.Fail(ErrorKind::Corrupt, "RLE data with " + std::to_string(segments) + " segments where " +
                                           std::to_string(wanted) + " are needed");
    return;
  }
  // Example: a 512 x 512 8-bit grey picture needs 262144 bytes, so the RLE data must be at least
  // 4096 bytes.
  if (std::uint64_t(pixels) * wanted > kRleMaxExpansion * frame.size()) {
    ReportShortData(frame.size(), std::uint64_t(pixels) * wanted, "the RLE data");
    return;
  }
  std::vector<std::uint8_t> planes(pixels * wanted, 0);
  std::size_t shortest = pixels;
  for (std::size_t s = 0; s < wanted; ++s) {
    const std::size_t begin = image::GetU32LE(&frame[4 + 4 * s]);
    // A segment ends at the next segment's offset; the last one ends at the end of the frame.
    const std::size_t end = s + 1 < segments ? image::GetU32LE(&frame[8 + 4 * s]) : frame.size();
    if (begin < 64 || begin > end || end > frame.size()) {
      progress_.Fail(ErrorKind::Corrupt, "RLE segment " + std::to_string(s + 1) + " lies outside the data");
      return;
    }
    const std::span<const std::uint8_t> segment(frame.data() + begin, end - begin);
    // shortest tracks the fewest bytes any segment produced, for the short-data report.
    shortest = std::min(shortest, DecodeRleSegment(segment, std::span(planes.data() + s * pixels, pixels)));
  }
  if (color) {
    // Each segment is one colour plane, so the step is 1.
    StoreColor(planes.data(), planes.data() + pixels, planes.data() + 2 * pixels, 1);
  } else {
    // Two segments hold the high bytes, then the low bytes.
    std::vector<std::uint16_t> samples(pixels);
    for (std::size_t i = 0; i < pixels; ++i)
      samples[i] = wanted == 2 ? std::uint16_t(planes[i] << 8 | planes[pixels + i]) : planes[i];
    // RLE grey of 8 or 16 bits goes through the palette or the window and stretch.
    StoreDecodedGrey(samples);
  }
  // Each plane holds one byte per pixel, so shortest is counted in pixels.
  if (shortest < pixels) ReportShortData(shortest, pixels, "an RLE segment");
}

void DicomContext::DecodeLossless(const std::vector<std::uint8_t>& frame) {
  const ImageDescription& d = description_;
  LosslessPicture picture;
  // Every sample takes at least one bit of entropy-coded data.
  const std::uint64_t maxSamples = std::min<std::uint64_t>(image::MaxPixels() * 4, std::uint64_t(frame.size()) * 8);
  // Every error from the lossless decoder is reported as corrupt data.
  const std::string error = DecodeLosslessJpeg(frame, picture, maxSamples);
  if (!error.empty()) {
    progress_.Fail(ErrorKind::Corrupt, "lossless JPEG: " + error);
    return;
  }
  // The stream's own size must match the file's, because the samples are not rescaled to fit.
  if (picture.width != d.columns || picture.height != d.rows || picture.components != d.samplesPerPixel) {
    progress_.Fail(ErrorKind::Corrupt, "lossless JPEG of " + std::to_string(picture.width) + " x " +
                                           std::to_string(picture.height) + " x " +
                                           std::to_string(picture.components) + " differs from the file's picture");
    return;
  }
  if (d.samplesPerPixel == 3) {
    if (d.bitsStored > 8) {
      progress_.Fail(ErrorKind::Unsupported, "lossless colour of more than 8 bits");
      return;
    }
    // Samples arrive interleaved R, G, B per pixel and are narrowed to one byte each.
    std::vector<std::uint8_t> bytes(picture.samples.begin(), picture.samples.end());
    StoreColor(bytes.data(), bytes.data() + 1, bytes.data() + 2, 3);
  } else {
    StoreDecodedGrey(picture.samples);
  }
  // Truncation is reported after the picture is stored.
  if (picture.truncated) progress_.Fail(ErrorKind::Truncated, "the lossless JPEG data ends early");
}

void DicomContext::DecodeJpeg2000(const std::vector<std::uint8_t>& frame) {
  const ImageDescription& d = description_;
  image::MemoryStream data{std::span<const std::uint8_t>(frame)};
  jpeg2000::Jpeg2000Samples picture;
  jpeg2000::DecodeJpeg2000Samples(data, picture, progress_);
  // The decoder reports its own failures through progress_, and Aborting then stops the work here.
  if (progress_.Aborting()) return;
  if (picture.width != d.columns || picture.height != d.rows || picture.components != d.samplesPerPixel) {
    progress_.Fail(ErrorKind::Corrupt, "JPEG 2000 picture of " + std::to_string(picture.width) + " x " +
                                           std::to_string(picture.height) + " x " +
                                           std::to_string(picture.components) + " differs from the file's picture");
    return;
  }
  if (d.samplesPerPixel == 1) {
    // Signed values keep their two's complement bits, as stored samples do.
    std::vector<std::uint16_t> samples(picture.samples.size());
    std::transform(picture.samples.begin(), picture.samples.end(), samples.begin(),
                   [](std::int32_t v) { return std::uint16_t(std::uint32_t(v) & 0xFFFF); });
    StoreDecodedGrey(samples);
    return;
  }
  // The colour path takes unsigned samples of at most 8 bits only.
  if (picture.precision > 8 || picture.isSigned || d.bitsStored > 8) {
    progress_.Fail(ErrorKind::Unsupported, "JPEG 2000 colour of " + std::to_string(picture.precision) + " bits");
    return;
  }
  // The library undoes the code stream's own colour transform; a file that
  // stored YCbCr without it still needs the conversion.
  std::vector<std::uint8_t> triples(picture.samples.begin(), picture.samples.end());
  if (UpperTrimmed(d.photometric) == "YBR_FULL")
    for (std::size_t i = 0; i + 2 < triples.size(); i += 3) YCbCrToRgb(&triples[i]);
  StoreColor(triples.data(), triples.data() + 1, triples.data() + 2, 3);
}

}  // namespace

// Reads the fields and, unless paramsOnly, one frame's pixels; every failure is reported through
// progress.
void ReadDicom(Stream& stream, IOParams& params, ImageBuffer& image, bool paramsOnly, Progress& progress) {
  DicomContext(stream, params, image, paramsOnly, progress).Run();
}

// Passes the loader's arguments on to ReadDicom in its own order.
void LoadDicom(Stream& stream, ImageBuffer& image, IOParams& params, Progress& progress,
               const image::ReadOptions& options) {
  ReadDicom(stream, params, image, options.paramsOnly, progress);
}

// Recognises only files that have the preamble and the magic. ReadDicom also reads files that
// start at byte 0, but those are not detected here. The size argument is unused.
bool IsDicom(std::span<const std::uint8_t> head, std::int64_t) {
  return head.size() >= std::size_t(kPreambleSize) + 4 &&
         std::memcmp(head.data() + kPreambleSize, kMagic, sizeof kMagic) == 0;
}

}  // namespace lumastamp::formats::dicom

/*
 * Builds DICOM files in memory and reads them back for the DICOM tests. DicomBuilder appends every
 * element to bytes_ in the order its methods are called. Element headers take their byte order per
 * group through Big, while items and pixel words use the file-wide bigEndian_ flag. Encapsulated
 * writes an offset table and one item per frame. ReadDicomBytes feeds the bytes to ReadDicom
 * through a memory stream, and Samples flattens the decoded image into a DicomResult that also
 * carries the progress object's error and message. The embedded Python script is written to disk
 * once and serves three roles: fixture maker, pydicom reference decoder and independent lossless
 * JPEG encoder; PydicomDecode and EncodeLossless parse its output.
 */
#include "formats/dicom/dicom_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "formats/dicom/dicom.h"
#include "image/stream.h"

namespace lumastamp::testing {

// ------------------------------------------------------------------ builder

DicomBuilder::DicomBuilder(std::string_view transferSyntax, bool preamble) {
  // Part 10 layout: 128 zero bytes followed by the four magic letters. Without them, elements
  // start at offset 0.
  if (preamble) {
    bytes_.assign(128, 0);
    for (char c : std::string_view("DICM")) bytes_.push_back(std::uint8_t(c));
  }
  // An empty transferSyntax writes no (0002,0010) element; nested icon data sets and raw hostile
  // files use this.
  if (!transferSyntax.empty()) Text(0x0002, 0x0010, "UI", std::string(transferSyntax));
}

// In big-endian order the high byte comes first.
void DicomBuilder::Put16(std::uint16_t v, bool big) {
  if (big) {
    bytes_.push_back(std::uint8_t(v >> 8));
    bytes_.push_back(std::uint8_t(v));
  } else {
    bytes_.push_back(std::uint8_t(v));
    bytes_.push_back(std::uint8_t(v >> 8));
  }
}

// Reuses Put16 for each half, putting the high half first when big.
void DicomBuilder::Put32(std::uint32_t v, bool big) {
  if (big) {
    Put16(std::uint16_t(v >> 16), true);
    Put16(std::uint16_t(v), true);
  } else {
    Put16(std::uint16_t(v), false);
    Put16(std::uint16_t(v >> 16), false);
  }
}

DicomBuilder& DicomBuilder::Header(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                   std::uint32_t length) {
  // Byte order is chosen per group through Big, so group 0002 and the rest of the data set can
  // differ.
  const bool big = Big(group);
  Put16(group, big);
  Put16(element, big);
  // Item and delimiter tags (group FFFE) carry no VR, and in implicit files neither does any group
  // but 0002; both get just a 4-byte length.
  if (group == 0xFFFE || (implicit_ && group != 2)) {
    Put32(length, big);
    return *this;
  }
  bytes_.push_back(std::uint8_t(vr[0]));
  bytes_.push_back(std::uint8_t(vr[1]));
  // These VRs are written with two reserved zero bytes and a 32-bit length. Every other VR gets a
  // 16-bit length, so a length above 0xFFFF keeps only its low 16 bits.
  static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                               "SV", "UC", "UN", "UR", "UT", "UV"};
  bool isLong = false;
  for (std::string_view name : kLong) isLong = isLong || name == vr;
  if (isLong) {
    Put16(0, big);
    Put32(length, big);
  } else {
    Put16(std::uint16_t(length), big);
  }
  return *this;
}

DicomBuilder& DicomBuilder::Element(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                    const std::vector<std::uint8_t>& value) {
  // The value goes in as given; an odd length is not padded here.
  Header(group, element, vr, std::uint32_t(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

DicomBuilder& DicomBuilder::Text(std::uint16_t group, std::uint16_t element, std::string_view vr, std::string text) {
  // Values are kept to even length: UI pads with a NUL and other VRs with a space, so "1.2"
  // becomes four bytes ending in NUL, while "Doe^Jane" (8) stays as it is.
  if (text.size() % 2) text.push_back(vr == "UI" ? '\0' : ' ');
  return Element(group, element, vr, std::vector<std::uint8_t>(text.begin(), text.end()));
}

DicomBuilder& DicomBuilder::UShort(std::uint16_t group, std::uint16_t element, std::uint16_t value) {
  Header(group, element, "US", 2);
  // Written in the same group byte order that Header used.
  Put16(value, Big(group));
  return *this;
}

DicomBuilder& DicomBuilder::Picture(int rows, int columns, int bitsAllocated, int bitsStored, int samples,
                                    std::string photometric, int pixelRepresentation) {
  // Group 0028 elements in ascending element number. Pixel data and any further group 0028
  // elements are left to the caller.
  UShort(0x0028, 0x0002, std::uint16_t(samples));
  Text(0x0028, 0x0004, "CS", std::move(photometric));
  UShort(0x0028, 0x0010, std::uint16_t(rows));
  UShort(0x0028, 0x0011, std::uint16_t(columns));
  UShort(0x0028, 0x0100, std::uint16_t(bitsAllocated));
  UShort(0x0028, 0x0101, std::uint16_t(bitsStored));
  UShort(0x0028, 0x0103, std::uint16_t(pixelRepresentation));
  return *this;
}

DicomBuilder& DicomBuilder::Raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

DicomBuilder& DicomBuilder::U16(std::uint16_t value) {
  // Uses the file-wide flag, not the per-group choice that Header makes.
  Put16(value, bigEndian_);
  return *this;
}

DicomBuilder& DicomBuilder::U32(std::uint32_t value) {
  Put32(value, bigEndian_);
  return *this;
}

DicomBuilder& DicomBuilder::PixelWords(const std::vector<std::uint16_t>& words) {
  // The length is twice the word count, and each word follows the file-wide byte order.
  Header(0x7FE0, 0x0010, "OW", std::uint32_t(words.size() * 2));
  for (std::uint16_t w : words) Put16(w, bigEndian_);
  return *this;
}

DicomBuilder& DicomBuilder::PixelBytes(const std::vector<std::uint8_t>& bytes) {
  // No pad byte is added, so callers pass an even count, as the tests do with a trailing 0.
  Header(0x7FE0, 0x0010, "OB", std::uint32_t(bytes.size()));
  return Raw(bytes);
}

DicomBuilder& DicomBuilder::Item(std::uint16_t element, std::uint32_t length) {
  // Tag (FFFE,element) and a 32-bit length: E000 starts an item, E00D ends an undefined-length
  // item and E0DD ends a sequence.
  Put16(0xFFFE, bigEndian_);
  Put16(element, bigEndian_);
  Put32(length, bigEndian_);
  return *this;
}

DicomBuilder& DicomBuilder::Encapsulated(const std::vector<std::vector<std::uint8_t>>& fragments, bool table) {
  // Undefined length; the sequence delimiter written last marks the end.
  Header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu);
  // The first item is the offset table: 4 bytes per fragment when `table` is set, otherwise empty.
  Item(0xE000, table ? std::uint32_t(fragments.size() * 4) : 0);
  if (table) {
    std::uint32_t offset = 0;
    // Offsets count from the first fragment item, and each fragment adds its 8-byte item header:
    // fragments of 6 and 10 bytes give offsets 0 and 14.
    for (const auto& fragment : fragments) {
      Put32(offset, bigEndian_);
      offset += std::uint32_t(8 + fragment.size());
    }
  }
  // One item per fragment, so each fragment stands as its own frame.
  for (const auto& fragment : fragments) {
    Item(0xE000, std::uint32_t(fragment.size()));
    Raw(fragment);
  }
  return Item(0xE0DD, 0);
}

// ------------------------------------------------------------------ reading

DicomResult Samples(const image::ImageBuffer& image) {
  // Flattens the image row by row into one value per sample. Formats not listed leave the sample
  // list empty but still report width, height and format.
  DicomResult result;
  result.width = image.Width();
  result.height = image.Height();
  result.format = image.PixelFormat();
  for (int y = 0; y < result.height; ++y) {
    const std::uint8_t* row = image.Scanline(y);
    for (int x = 0; x < result.width; ++x) {
      switch (result.format) {
        case image::pf8g: result.samples.push_back(row[x]); break;
        case image::pf16g: result.samples.push_back(image::GetU16LE(row + 2 * x)); break;
        case image::pf24RGB:
          // pf24RGB rows are stored blue, green, red; they are pushed as red, green, blue to match
          // the oracle's order.
          result.samples.insert(result.samples.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
          break;
        case image::pfRGB48:
          for (int c = 0; c < 3; ++c) result.samples.push_back(image::GetU16LE(row + 6 * x + 2 * c));
          break;
        default: break;
      }
    }
  }
  return result;
}

DicomResult ReadDicomBytes(const std::vector<std::uint8_t>& bytes, int imageIndex, image::IOParams* paramsOut) {
  image::MemoryStream stream{std::span<const std::uint8_t>(bytes)};
  image::ImageBuffer image;
  image::IOParams params;
  // Info is reset before the image index is set, so the chosen frame is not cleared.
  params.ResetInfo();
  params.SetImageIndex(imageIndex);
  bool aborting = false;
  image::Progress progress(aborting);
  formats::dicom::ReadDicom(stream, params, image, false, progress);
  DicomResult result = Samples(image);
  result.error = progress.Error();
  result.message = progress.Message();
  // An abort that raised no error of its own is reported as Cancelled.
  if (aborting && result.error == image::ErrorKind::None) result.error = image::ErrorKind::Cancelled;
  // The parameter record is copied out even when reading failed.
  if (paramsOut != nullptr) *paramsOut = params;
  return result;
}

// ------------------------------------------------------------------- Python

namespace {

// A Python script run in one of three modes chosen by its first argument. decode prints 'columns
// rows format' and then the samples as little-endian words, or prints an ERR line. Grey samples
// are masked to bits stored, then either moved to the top of a byte (uncompressed, at most 8 bits)
// or read as signed, rescaled, windowed (centre 0 means none) and stretched from minimum to
// maximum. MONOCHROME1 is inverted. make writes a pydicom file of the named kind. Any other mode
// encodes lossless JPEG and prints the stream's length, the stream and the expected samples.
constexpr const char* kScript = R"PY(
import sys
import numpy as np
out = sys.stdout.buffer

def decode(path, frame):
    import pydicom
    from pydicom.pixel_data_handlers.util import convert_color_space, apply_color_lut
    ds = pydicom.dcmread(path, force=True)
    ts = ds.file_meta.TransferSyntaxUID
    try:
        arr = ds.pixel_array
    except Exception as e:
        out.write(b'ERR %s: %s\n' % (type(e).__name__.encode(), str(e)[:200].encode()))
        return
    spp = int(ds.get('SamplesPerPixel', 1))
    frames = int(ds.get('NumberOfFrames', 1) or 1)
    if frames > 1:
        arr = arr[min(max(frame, 0), frames - 1)]
    rows, cols = int(ds.Rows), int(ds.Columns)
    ba = int(ds.BitsAllocated)
    bs = int(ds.get('BitsStored', ba) or ba)
    photometric = str(ds.get('PhotometricInterpretation', '')).strip().upper()
    if photometric == 'PALETTE COLOR':
        rgb = apply_color_lut(arr, ds)
        if int(ds.RedPaletteColorLookupTableDescriptor[2]) == 16:
            rgb = rgb >> 8
        out.write(b'%d %d RGB\n' % (cols, rows))
        out.write(rgb.astype('<u2').tobytes())
        return
    if spp == 3:
        if photometric.startswith('YBR_FULL'):
            arr = convert_color_space(arr, photometric, 'RGB')
        if ba == 16:
            # Shown as stored, moved to the top of the 16-bit sample.
            arr = ((arr.astype(np.int64) & ((1 << bs) - 1)) << (16 - bs)) & 0xFFFF
        out.write(b'%d %d RGB\n' % (cols, rows))
        out.write(arr.astype('<u2').tobytes())
        return
    a = arr.astype(np.int64)
    jpeg = ts in ('1.2.840.10008.1.2.4.50', '1.2.840.10008.1.2.4.51')
    if jpeg:
        bs = 8
    mask = (1 << bs) - 1
    a &= mask
    if not ts.is_compressed and bs <= 8:
        # Shown as stored, moved to the top of the byte.
        fmt, m = 'G8', 255
        res = (a << (8 - bs)) & 0xFF
    else:
        fmt, m = ('G16', 65535) if bs > 8 else ('G8', 255)
        if int(ds.get('PixelRepresentation', 0)) == 1:
            a = np.where(a >= (1 << (bs - 1)), a - (1 << bs), a)
        def first(name, default):
            v = ds.get(name, None)
            if v is None or v == '':
                return default
            try:
                return float(v[0])
            except TypeError:
                return float(v)
        slope = first('RescaleSlope', 1.0)
        intercept = first('RescaleIntercept', 0.0)
        c = first('WindowCenter', -1.0)
        w = first('WindowWidth', -1.0)
        if c == 0:
            c = -1.0
        v = a.astype(np.float64) * slope + intercept
        if c != -1 and w != -1:
            low = np.trunc(c - 0.5 - (w - 1) / 2)
            high = np.trunc(c - 0.5 + (w - 1) / 2)
            mid = v.copy()
            inside = (v > low) & (v < high)
            mid[inside] = ((v[inside] - (c - 0.5)) / (w - 1) + 0.5) * m
            v = np.where(v <= low, 0.0, np.where(v < high, mid, float(m)))
        lo, hi = v.min(), v.max()
        if hi > lo:
            res = np.clip(np.trunc((v - lo) / (hi - lo) * m), 0, m).astype(np.int64)
        else:
            res = np.clip(np.trunc(v + (-lo if lo < 0 else 0.0)), 0, m).astype(np.int64)
    if photometric == 'MONOCHROME1':
        res = m - res
    out.write(b'%d %d %s\n' % (cols, rows, fmt.encode()))
    out.write(res.astype('<u2').tobytes())

# An encoder of the lossless process written from the coding rules: Huffman
# categories with a fixed canonical table, the seven predictors, restarts.
COUNTS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0]
SYMBOLS = list(range(17))

def codes():
    table, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(COUNTS[length - 1]):
            table[SYMBOLS[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return table

class Bits:
    def __init__(self):
        self.data = bytearray()
        self.acc = 0
        self.n = 0
    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.data.append(self.acc)
                if self.acc == 0xFF:
                    self.data.append(0)
                self.acc = 0
                self.n = 0
    def flush(self):
        while self.n:
            self.put(1, 1)

def predict(img, x, y, c, p, first_row, initial):
    if y == first_row and x == 0:
        return initial
    if y == first_row:
        return img[y, x - 1, c]
    if x == 0:
        return img[y - 1, x, c]
    ra, rb, rc = int(img[y, x - 1, c]), int(img[y - 1, x, c]), int(img[y - 1, x - 1, c])
    return [None, ra, rb, rc, ra + rb - rc, ra + ((rb - rc) >> 1), rb + ((ra - rc) >> 1), (ra + rb) // 2][p]

def lossless(w, h, nc, precision, p, ri, pt, seed):
    rng = np.random.default_rng(seed)
    top = (1 << precision) - 1
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.zeros((h, w, nc), np.int64)
    for c in range(nc):
        base = (xx * (top // max(w, 1)) + yy * 3 * (c + 1)) % (top + 1)
        img[:, :, c] = np.clip(base + rng.integers(-40, 41, size=(h, w)), 0, top)
    img[0, 0, 0] = top
    if w > 1:
        img[0, 1, 0] = 0
    shifted = img >> pt
    table = codes()
    bits = Bits()
    initial = 1 << (precision - pt - 1)
    first_row, units, rst = 0, 0, 0
    for y in range(h):
        for x in range(w):
            if ri and units == ri:
                bits.flush()
                bits.data += bytes([0xFF, 0xD0 + rst])
                rst = (rst + 1) % 8
                units = 0
                first_row = y
            for c in range(nc):
                pred = predict(shifted, x, y, c, p, first_row, initial)
                d = (int(shifted[y, x, c]) - int(pred)) & 0xFFFF
                if d >= 32768:
                    d -= 65536
                if d == -32768:
                    cat = 16
                else:
                    cat = abs(d).bit_length()
                code, length = table[cat]
                bits.put(code, length)
                if 0 < cat < 16:
                    bits.put(d if d >= 0 else d + (1 << cat) - 1, cat)
            units += 1
    bits.flush()
    def seg(marker, body):
        return bytes([0xFF, marker]) + (len(body) + 2).to_bytes(2, 'big') + bytes(body)
    sof = bytes([precision]) + h.to_bytes(2, 'big') + w.to_bytes(2, 'big') + bytes([nc])
    for c in range(nc):
        sof += bytes([c + 1, 0x11, 0])
    dht = bytes([0x00]) + bytes(COUNTS) + bytes(SYMBOLS)
    sos = bytes([nc]) + b''.join(bytes([c + 1, 0x00]) for c in range(nc)) + bytes([p, 0, pt])
    stream = b'\xff\xd8' + seg(0xC3, sof) + seg(0xC4, dht)
    if ri:
        stream += seg(0xDD, ri.to_bytes(2, 'big'))
    stream += seg(0xDA, sos) + bytes(bits.data) + b'\xff\xd9'
    out.write(b'%d\n' % len(stream))
    out.write(stream)
    out.write(((shifted << pt).astype('<u2')).tobytes())

# Fixtures written by pydicom itself (and Pillow for JPEG 2000 frames).
def make(kind, path):
    import io
    from PIL import Image
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.encaps import encapsulate
    from pydicom.uid import generate_uid
    rng = np.random.default_rng(11)
    rows, cols, frames = 13, 21, 1
    ts = '1.2.840.10008.1.2.1'
    ds = Dataset()
    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.SOPInstanceUID = generate_uid()
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.PixelRepresentation = 0
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 8, 8, 7
    def grey(bits, count):
        return rng.integers(0, 1 << bits, size=(count, rows, cols))
    if kind == 'deflated16':
        ts = '1.2.840.10008.1.2.1.99'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 12, 11
        ds.WindowCenter, ds.WindowWidth = 1800, 2000
        data = grey(12, 1).astype('<u2').tobytes()
    elif kind.startswith('palette'):
        ds.PhotometricInterpretation = 'PALETTE COLOR'
        index_bits = 16 if kind == 'palette16' else 8
        stored = 12 if kind == 'palette16' else 8
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = index_bits, stored, stored - 1
        entries, first = (3000, 100) if kind == 'palette16' else (200, 20) if kind == 'palette8lut8' else (256, 0)
        bits = 8 if kind == 'palette8lut8' else 16
        for name, seed in (('Red', 1), ('Green', 2), ('Blue', 3)):
            lut = np.random.default_rng(seed).integers(0, 256, size=entries)
            setattr(ds, name + 'PaletteColorLookupTableDescriptor', [entries, first, bits])
            if bits == 16:
                table = (lut * 257).astype('<u2').tobytes()
            else:
                table = lut.astype('u1').tobytes() + (b'\0' if entries % 2 else b'')
            setattr(ds, name + 'PaletteColorLookupTableData', table)
        a = rng.integers(0, 1 << stored, size=(1, rows, cols))
        data = a.astype('<u2' if index_bits == 16 else 'u1').tobytes()
    elif kind == 'frames8':
        frames = 4
        data = grey(8, frames).astype('u1').tobytes()
    elif kind == 'frames16':
        frames = 3
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.RescaleIntercept, ds.RescaleSlope = -1024, 1
        data = (grey(16, frames) - 32768).astype('<i2').tobytes()
    elif kind == 'frames1':
        frames, rows, cols = 3, 5, 3
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 1, 1, 0
        bits = rng.integers(0, 2, size=frames * rows * cols).astype('u1')
        data = np.packbits(bits, bitorder='little').tobytes()
    elif kind == 'framesrgb':
        frames = 3
        ds.SamplesPerPixel, ds.PlanarConfiguration, ds.PhotometricInterpretation = 3, 1, 'RGB'
        data = rng.integers(0, 256, size=(frames, 3, rows, cols)).astype('u1').tobytes()
    elif kind.startswith('rgb16') or kind.startswith('rgb12'):
        frames = 2
        stored = 12 if kind.startswith('rgb12') else 16
        planar = 1 if kind.endswith('planar') else 0
        ds.SamplesPerPixel, ds.PlanarConfiguration, ds.PhotometricInterpretation = 3, planar, 'RGB'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, stored, stored - 1
        shape = (frames, 3, rows, cols) if planar else (frames, rows, cols, 3)
        data = rng.integers(0, 1 << stored, size=shape).astype('<u2').tobytes()
    elif kind.startswith('j2k'):
        rgb = kind == 'j2krgb'
        ts = '1.2.840.10008.1.2.4.91' if rgb else '1.2.840.10008.1.2.4.90'
        if rgb:
            ds.SamplesPerPixel, ds.PlanarConfiguration, ds.PhotometricInterpretation = 3, 0, 'YBR_ICT'
            picture = Image.fromarray(rng.integers(0, 256, size=(rows, cols, 3)).astype('u1'), 'RGB')
            options = dict(irreversible=True, mct=1, quality_mode='rates', quality_layers=[4])
        else:
            ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 16, 15
            ds.WindowCenter, ds.WindowWidth = 30000, 40000
            picture = Image.fromarray(grey(16, 1)[0].astype('<u2'), 'I;16')
            options = dict(irreversible=False)
        frames = 2
        fragments = []
        for _ in range(frames):
            buffer = io.BytesIO()
            picture.save(buffer, 'JPEG2000', no_jp2=True, **options)
            fragments.append(buffer.getvalue())
            picture = picture.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
        data = encapsulate(fragments)
    else:
        raise SystemExit('unknown fixture ' + kind)
    ds.Rows, ds.Columns = rows, cols
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.PixelData = data
    ds['PixelData'].VR = 'OB' if ts.startswith('1.2.840.10008.1.2.4') or ds.BitsAllocated == 8 else 'OW'
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = ts
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)

if sys.argv[1] == 'decode':
    decode(sys.argv[2], int(sys.argv[3]))
elif sys.argv[1] == 'make':
    make(sys.argv[2], sys.argv[3])
else:
    lossless(*[int(v) for v in sys.argv[2:10]])
)PY";

// Runs the script; false with the reason in `error` when Python failed.
bool RunPython(const std::string& arguments, std::vector<std::uint8_t>& output, std::string& error) {
  // Written once per process to a temporary file on the first call; later calls reuse the same
  // path.
  static const std::string script = [] {
    const std::string path = test_support::TempPath("dicom_oracle.py");
    std::ofstream(path) << kScript;
    return path;
  }();
  // The script path is single-quoted for the shell, and LUMASTAMP_PYTHON names the interpreter.
  const std::string command = std::string(LUMASTAMP_PYTHON) + " '" + script + "' " + arguments;
  int status = 0;
  const std::string text = test_support::RunCommand(command, &status);
  // Output is appended, not replaced, and kept even on failure so callers can show what Python
  // printed.
  output.insert(output.end(), text.begin(), text.end());
  if (status != 0) {
    error = "python failed (status " + std::to_string(status) + ") for " + arguments;
    return false;
  }
  return true;
}

std::vector<std::uint16_t> Words(const std::uint8_t* data, std::size_t bytes) {
  // Reads little-endian words; an odd trailing byte is dropped.
  std::vector<std::uint16_t> words(bytes / 2);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = image::GetU16LE(data + 2 * i);
  return words;
}

}  // namespace

std::string MakePydicomFixture(const std::string& kind, const std::string& path) {
  std::vector<std::uint8_t> out;
  std::string error;
  // The return value is not used; an empty `error` alone means success.
  RunPython("make " + kind + " '" + path + "'", out, error);
  // Empty on success; otherwise the reason followed by Python's output.
  return error.empty() ? error : error + ": " + std::string(out.begin(), out.end());
}

OracleResult PydicomDecode(const std::string& path, int frame) {
  OracleResult result;
  std::vector<std::uint8_t> out;
  if (!RunPython("decode '" + path + "' " + std::to_string(frame), out, result.error)) return result;
  const std::string text(out.begin(), out.end());
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos) {
    result.error = "no answer from the oracle";
  } else if (text.rfind("ERR ", 0) == 0) {
    result.error = text.substr(4, newline - 4);
  } else {
    std::istringstream line(text.substr(0, newline));
    // The header line is 'columns rows format', for example '21 13 G16'; the samples start right
    // after its newline.
    line >> result.width >> result.height >> result.format;
    result.samples = Words(out.data() + newline + 1, out.size() - newline - 1);
  }
  return result;
}

LosslessFixture EncodeLossless(int width, int height, int components, int precision, int predictor,
                               int restartInterval, int pointTransform, int seed) {
  LosslessFixture fixture;
  std::vector<std::uint8_t> out;
  std::ostringstream arguments;
  arguments << "lossless " << width << ' ' << height << ' ' << components << ' ' << precision << ' ' << predictor
            << ' ' << restartInterval << ' ' << pointTransform << ' ' << seed;
  if (!RunPython(arguments.str(), out, fixture.error)) return fixture;
  // The length line is searched for only in the first 32 bytes, which easily hold a decimal byte
  // count and its newline.
  const std::string text(out.begin(), out.begin() + std::ptrdiff_t(std::min<std::size_t>(out.size(), 32)));
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos) {
    fixture.error = "no answer from the encoder";
    return fixture;
  }
  // The first line is the code stream's byte count. The stream follows the newline, and after the
  // stream come the expected samples, one little-endian word each.
  const std::size_t length = std::stoul(text.substr(0, newline));
  const std::uint8_t* stream = out.data() + newline + 1;
  // Refuses output too short to hold the whole announced stream.
  if (out.size() < newline + 1 + length) {
    fixture.error = "short answer from the encoder";
    return fixture;
  }
  fixture.codeStream.assign(stream, stream + length);
  fixture.samples = Words(stream + length, out.size() - newline - 1 - length);
  return fixture;
}

}  // namespace lumastamp::testing

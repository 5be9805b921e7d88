/*
 * Turns DHT table definitions into canonical Huffman codes, and from them into decode tables and
 * per-symbol encode tables. A decode table has a 10-bit look-up plus per-length limits. CopyBits
 * moves a span of a scan's entropy-coded bits into a BitWriter. It puts the span's partial first
 * and last bytes with Put and hands the whole bytes between them to CopyBytes. CopyBytes works
 * eight bytes at a time when no 0xFF is involved, and byte by byte otherwise.
 */
#include "formats/jpeg/jpeg_bits.h"

#include <limits>

namespace lumastamp::formats::jpeg::detail {

namespace {

// Canonical codes of a table; false when they overflow their lengths, as
// the library refuses such a table.
bool AssignCodes(const HuffmanTableDefinition& definition, std::vector<std::uint16_t>& codes,
                 std::vector<std::uint8_t>& lengths) {
  std::uint32_t code = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < definition.counts[std::size_t(length)]; ++i) {
      codes.push_back(std::uint16_t(code++));
      lengths.push_back(std::uint8_t(length));
    }
    // Checked after each length's codes: two 1-bit codes leave code at 2, equal to 1 << 1, so the
    // table is refused.
    if (code >= (1U << length)) return false;
    code <<= 1;
  }
  return true;
}

}  // namespace

bool DecodeTable::Build(const HuffmanTableDefinition& definition, TableClass kind) {
  std::vector<std::uint16_t> codes;
  std::vector<std::uint8_t> lengths;
  if (!AssignCodes(definition, codes, lengths)) return false;
  values = definition.values;
  tableClass = kind;
  std::size_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    maxCode[std::size_t(length)] = -1;
    const int count = definition.counts[std::size_t(length)];
    if (count == 0) continue;
    // Codes of one length are consecutive, so index = code + offset; e.g. two 2-bit codes 00 and
    // 01 make the first 3-bit code 100 at index 2, so offset[3] is 2 - 4 = -2.
    offset[std::size_t(length)] = std::int32_t(k) - codes[k];
    maxCode[std::size_t(length)] = codes[k + std::size_t(count) - 1];
    k += std::size_t(count);
  }
  maxCode[17] = std::numeric_limits<std::int32_t>::max();
  look.fill(0);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const int length = lengths[i];
    if (length > kLookBits) continue;
    const int symbol = values[i], size = Size(symbol);
    const int spare = kLookBits - length;
    for (int fill = 0; fill < (1 << spare); ++fill) {
      std::uint32_t entry = std::uint32_t(symbol) << 8 | std::uint32_t(length);
      // A size past the limit is left to the slow path, which refuses it.
      if (size <= MaxSize() && length + size <= kLookBits) {
        // The extra bits follow the code inside the look-up index, so they are the top size bits
        // of fill; e.g. length 3, size 2 and fill 0b0100000 give extra 1 and Extend(1, 2) = -2,
        // with 5 bits consumed.
        const int extra = size != 0 ? (fill >> (spare - size)) & ((1 << size) - 1) : 0;
        const int value = size != 0 ? Extend(extra, size) : 0;
        entry |= std::uint32_t(length + size) << 4 | std::uint32_t(value) << 16;
      }
      look[(std::size_t(codes[i]) << spare) | std::size_t(fill)] = entry;
    }
  }
  return true;
}

bool EncodeTable::Build(const HuffmanTableDefinition& definition) {
  std::vector<std::uint16_t> codes;
  std::vector<std::uint8_t> lengths;
  if (!AssignCodes(definition, codes, lengths)) return false;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint8_t symbol = definition.values[i];
    if (length[symbol] != 0) return false;  // the library refuses a symbol listed twice
    code[symbol] = codes[i];
    length[symbol] = lengths[i];
  }
  return true;
}

void BitWriter::CopyBytes(const std::uint8_t* file, std::size_t from, std::size_t to) {
  // Aligned output: the file's bytes are stuffed already and go out as they are.
  if (pendingBits_ == 0) return Raw(file + from, to - from);
  const int shift = pendingBits_;
  while (from < to) {
    if (from + 8 <= to) {
      const std::uint64_t word = LoadBigEndian64(file + from);
      if (!HasFF(word)) {
        // The shift pending bits go on top and the word's first 64 - shift bits below; the word's
        // last shift bits become the new pending bits.
        const std::uint64_t out = (pending_ << (64 - shift)) | (word >> shift);
        pending_ = word & ((std::uint64_t(1) << shift) - 1);
        if (HasFF(out)) {
          for (int i = 56; i >= 0; i -= 8) Emit(std::uint8_t(out >> i));
        } else {
          const std::size_t at = buffer_.size();
          buffer_.resize(at + 8);
          for (int i = 0; i < 8; ++i) buffer_[at + std::size_t(i)] = std::uint8_t(out >> (56 - 8 * i));
          if (buffer_.size() >= kOutputChunk) Flush();
        }
        from += 8;
        continue;
      }
    }
    const std::uint8_t byte = file[from];
    // A 0xFF of the file is followed by its stuffed zero, which is skipped; Put stuffs again
    // wherever the shifted output byte is 0xFF.
    from += byte == 0xFF ? 2 : 1;
    Put(byte, 8);
  }
}

// Bits [from, to) of the file's entropy-coded data, both in one interval.
void CopyBits(BitWriter& out, const std::uint8_t* file, BitPosition from, BitPosition to) {
  if (from == to) return;
  if (from.byte == to.byte) {
    // Put keeps only the low count bits, which drops the from.bit bits before the span; e.g.
    // from.bit 2 and to.bit 5 take byte >> 3 and keep its low 3 bits.
    out.Put(std::uint32_t(file[from.byte] >> (8 - to.bit)), to.bit - from.bit);
    return;
  }
  std::size_t whole = from.byte;
  if (from.bit > 0) {
    out.Put(file[from.byte], 8 - from.bit);
    whole += file[from.byte] == 0xFF ? 2 : 1;
  }
  out.CopyBytes(file, whole, to.byte);
  if (to.bit > 0) out.Put(std::uint32_t(file[to.byte] >> (8 - to.bit)), to.bit);
}

}  // namespace lumastamp::formats::jpeg::detail

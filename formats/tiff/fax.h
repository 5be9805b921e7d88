// CCITT facsimile codes as TIFF uses them: modified Huffman rows
// (compression 2), Group 3 one- and two-dimensional (3) and Group 4 (4).
// Decoded rows follow the picture's convention, a set bit white; the
// encoders take the opposite, a set bit black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/stream.h"

namespace lumastamp::formats::tiff::fax {

// Each decoder fills `row` (ceil(width / 8) bytes) starting all white and
// never fails: unknown bits are skipped, runs are cut at the row's end, and
// a row whose data runs out stays partly white.

// How a row came out: whole, short (the data ran out), or damaged (codes
// that fit no row). Group 3 readers resynchronise a damaged row at the next
// end-of-line code, where the following row begins.
enum class RowStatus { Whole, Short, Damaged };

// Compression 2: returns the bytes used, the row padded to a whole byte.
std::size_t DecodeModifiedHuffmanRow(std::uint8_t* row, const std::uint8_t* data, std::size_t size, int fillOrder,
                                     int width);
// Group 3 one-dimensional: returns the bit position after the row.
std::uint64_t DecodeGroup3OneDRow(std::uint8_t* row, const std::uint8_t* data, std::size_t size, int fillOrder,
                                  std::uint64_t bitPos, int width, RowStatus* status = nullptr,
                                  bool rowsStartWithEol = false);
// Group 3 two-dimensional (eolAware on) and Group 4: `reference` holds the
// previous row (all white before the first) and receives this one.
std::uint64_t DecodeTwoDRow(std::uint8_t* row, const std::uint8_t* data, std::size_t size, bool eolAware,
                            int fillOrder, std::uint64_t bitPos, std::vector<std::uint8_t>& reference, int width,
                            RowStatus* status = nullptr, bool rowsStartWithEol = false);
// Whether coded data begins with an end-of-line code (after fill zeros):
// Group 3 data that does puts one before every row, and damage can be
// stepped over by moving on to the next.
bool StartsWithEndOfLine(const std::uint8_t* data, std::size_t size, int fillOrder);

enum class FaxKind { ModifiedHuffman, Group3OneD, Group3TwoD, Group4 };

// One strip's encoder. Bytes go to the stream as they fill; a short write
// makes Failed() true.
class FaxEncoder {
 public:
  FaxEncoder(FaxKind kind, int width, image::Stream& out, int fillOrder);
  void EncodeRow(const std::uint8_t* row);
  // Ends the strip: the closing codes and zero padding to a byte.
  void Finish();
  bool Failed() const { return failed_; }

 private:
  void PutBits(std::uint32_t code, int length);
  void PutRun(int run, bool black);
  void PadToByte();
  void Flush();
  void EncodeOneD(const std::vector<int>& changes);
  void EncodeTwoD(const std::vector<int>& changes);

  FaxKind kind_;
  int width_;
  image::Stream& out_;
  bool reversed_;
  std::uint32_t accumulator_ = 0;
  int bits_ = 0;
  std::vector<std::uint8_t> pending_;
  std::vector<int> reference_;
  bool firstRow_ = true;
  bool failed_ = false;
};

}  // namespace lumastamp::formats::tiff::fax

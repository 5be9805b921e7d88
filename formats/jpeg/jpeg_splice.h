// Writing a JPEG again without coding all of it again: the entropy-coded
// bits of every MCU the drawing leaves alone are copied from the source, and
// only the MCUs whose coefficients changed (and the one after them, whose
// DC difference changes) are Huffman-coded again with the source's own
// tables. Restart intervals without a changed MCU are copied as bytes
// without being decoded at all.
//
// Only one sequential Huffman scan of 8-bit samples holding every component
// is handled; for anything else Open says why not and the caller codes every
// block through the library instead. The file's bytes are untrusted: every
// inconsistency found makes a step return false, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image/stream.h"

namespace lumastamp::formats::jpeg::detail {

class ScanSplicer {
 public:
  // The whole file from its start of image, kept alive by the caller. Null
  // with the reason when its coding is not one the splicer handles.
  static std::unique_ptr<ScanSplicer> Open(std::span<const std::uint8_t> file, std::string& reason);
  ~ScanSplicer();
  ScanSplicer(const ScanSplicer&) = delete;
  ScanSplicer& operator=(const ScanSplicer&) = delete;

  // Whether it read the frame the library read: the band's rows are laid
  // out from its own reading of the headers, and copied with the library's
  // sizes.
  bool Agrees(const jpeg_decompress_struct& info) const;
  // Finds the restart intervals (checking their markers) and, without
  // restart markers, decodes the scan once to know where each MCU row
  // begins and where the data ends.
  bool Index(std::string& reason);
  // Decodes the MCU rows holding picture rows top..bottom, and one row more.
  bool DecodeBand(int top, int bottom, std::string& reason);
  // The band's blocks of frame component `component` in block row `row`
  // (counted from the top of the picture); null outside the band. The
  // caller may change them: Plan finds what changed.
  JBLOCKROW Row(int component, JDIMENSION row);
  // Which MCUs changed since DecodeBand, and whether the source's Huffman
  // tables have a code for every symbol they need.
  bool Plan(std::string& reason);
  // The frame: the source's tables, frame header, restart interval and scan
  // header, the entropy-coded data and the end of image.
  bool Write(image::Stream& out);

  // A block the caller changed, for coding every block instead after all.
  struct ChangedBlock {
    int component;
    JDIMENSION row, column;
    const JBLOCK* coefficients;
  };
  std::vector<ChangedBlock> ChangedBlocks() const;
  long long McusRecoded() const;

 private:
  struct State;
  explicit ScanSplicer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumastamp::formats::jpeg::detail

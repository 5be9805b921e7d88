// The scan splicer fed whole files: it parses the headers and decodes the
// entropy-coded data itself, so a hostile file reaches its Huffman decoder
// and coder without the library in front. One coefficient of the first
// block is changed, as a drawing would, and the scan is written again.
#include <cstdint>
#include <span>
#include <string>

#include "formats/jpeg/jpeg_splice.h"
#include "image/stream.h"

using lumastamp::formats::jpeg::detail::ScanSplicer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reason;
  const std::unique_ptr<ScanSplicer> splicer = ScanSplicer::Open(std::span<const std::uint8_t>(data, size), reason);
  if (!splicer || !splicer->Index(reason) || !splicer->DecodeBand(0, 15, reason)) return 0;
  if (JBLOCKROW row = splicer->Row(0, 0); row != nullptr) row[0][0] = JCOEF(row[0][0] + 8);
  if (!splicer->Plan(reason)) return 0;
  lumastamp::image::MemoryStream out;
  splicer->Write(out);
  return 0;
}

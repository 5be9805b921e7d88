// Small pictures built in code for the image buffer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/image_buffer.h"

namespace lumastamp::image::testing {

// Forces every allocation into a temporary file while alive.
class ForceFileStorage {
 public:
  ForceFileStorage() { ImageBuffer::SetMinFileSizeOverride(1); }
  ~ForceFileStorage() { ImageBuffer::SetMinFileSizeOverride(0); }
  ForceFileStorage(const ForceFileStorage&) = delete;
  ForceFileStorage& operator=(const ForceFileStorage&) = delete;
};

// Bytes of a row that carry pixels (no alignment padding).
inline std::size_t UsedBytes(const ImageBuffer& image) {
  return std::size_t((std::int64_t(image.Width()) * image.BitCount() + 7) / 8);
}

inline std::vector<std::uint8_t> RowBytes(const ImageBuffer& image, int row) {
  const std::uint8_t* p = image.Scanline(row);
  return {p, p + UsedBytes(image)};
}

inline std::vector<std::vector<std::uint8_t>> AllRows(const ImageBuffer& image) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (int y = 0; y < image.Height(); ++y) rows.push_back(RowBytes(image, y));
  return rows;
}

inline void SetRowBytes(ImageBuffer& image, int row, const std::vector<std::uint8_t>& bytes) {
  ASSERT_LE(bytes.size(), std::size_t(image.RowSize()));
  std::memcpy(image.Scanline(row), bytes.data(), bytes.size());
}

// A pf24RGB picture whose every byte depends on its position, so that
// swapped rows, columns or channels show.
inline void FillPattern(ImageBuffer& image) {
  const std::size_t used = UsedBytes(image);
  for (int y = 0; y < image.Height(); ++y) {
    std::uint8_t* row = image.Scanline(y);
    for (std::size_t i = 0; i < used; ++i) row[i] = std::uint8_t(y * 31 + i * 7 + 3);
  }
}

inline bool BitAt(const ImageBuffer& image, int x, int y) {
  return (image.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace lumastamp::image::testing

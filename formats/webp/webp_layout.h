// The bytes of a WebP file that are looked at before libwebp is, and the
// limits of the format.
#pragma once

#include <cstdint>

namespace lumastamp::formats::webp::detail {

// "RIFF", the 32-bit little-endian size of what follows, "WEBP".
inline constexpr std::size_t kRiffHeaderBytes = 12;
inline constexpr std::size_t kOffRiffSize = 4;
inline constexpr std::size_t kOffFormTag = 8;

// The format stores each side in 14 bits plus one.
inline constexpr int kMaxSide = 16383;

// The densest lossless coding: one backward reference copies up to 4096
// pixels (16 KiB of samples) and costs at least one bit. An animated
// file's canvas is as large as it says, whatever its frames cover, so the
// canvas is held against the same ratio.
inline constexpr std::uint64_t kWebpMaxRatio = 4096ull * 4 * 8;

// What the encoder is given when the record asks for nothing else.
inline constexpr int kDefaultQuality = 90;

}  // namespace lumastamp::formats::webp::detail

// Marker codes, segment signatures and sizes of the JPEG adapter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumastamp::formats::jpeg::detail {

inline constexpr std::uint8_t kMarkerPrefix = 0xFF;
inline constexpr std::uint8_t kSoi = 0xD8;
inline constexpr std::uint8_t kEoi = 0xD9;
inline constexpr std::uint8_t kApp0 = 0xE0;
inline constexpr std::uint8_t kApp1 = 0xE1;
inline constexpr std::uint8_t kApp2 = 0xE2;
inline constexpr std::uint8_t kApp13 = 0xED;
inline constexpr std::uint8_t kApp14 = 0xEE;
inline constexpr std::uint8_t kApp15 = 0xEF;
inline constexpr std::uint8_t kCom = 0xFE;

// Garbage some writers put before the start of image; more is not a JPEG.
inline constexpr int kSoiSearchPositions = 150;

// Buffers between the library and our streams, and for the marker walks.
inline constexpr std::size_t kIoBufferSize = 65536;
inline constexpr std::size_t kScanBufferSize = 8192;

// ICC profile chunk: "ICC_PROFILE", zero, sequence (from 1), count, data.
inline constexpr char kIccSignature[] = "ICC_PROFILE";  // 12 bytes with the zero
inline constexpr std::size_t kIccSignatureSize = sizeof kIccSignature;
inline constexpr std::size_t kIccHeaderSize = 14;
inline constexpr std::size_t kMaxIccChunkData = 65519;  // 65,533 - 14
inline constexpr int kMaxIccChunks = 255;

// XMP: the namespace text and its zero byte, then the packet.
inline constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 29 bytes with the zero
inline constexpr std::size_t kXmpSignatureSize = sizeof kXmpSignature;
inline constexpr std::size_t kXmpCompared = 24;
inline constexpr std::size_t kXmpMinPayload = 30;

inline constexpr char kExifSignature[] = "Exif";  // 5 bytes with the zero
inline constexpr std::size_t kExifSignatureSize = sizeof kExifSignature;


// Several pictures in one stream: "JFIF", four zero bytes, 32-bit length.
inline constexpr char kStreamHeaderTag[] = "JFIF";
inline constexpr std::size_t kStreamHeaderSize = 12;

// Working memory the library may take for one picture (coefficient buffers
// of progressive files, mostly): a hostile header fails cleanly instead.
inline constexpr long kLibraryMemoryLimit = 1L << 30;

}  // namespace lumastamp::formats::jpeg::detail

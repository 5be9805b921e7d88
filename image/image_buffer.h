// The picture in memory: rows of pixels in one of eleven formats, an optional
// palette and an optional alpha channel, stored in memory, in a temporary file
// or inside a platform drawing bitmap. All pixel access goes through Scanline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "platform/colors.h"
#include "platform/platform_bitmap.h"
#include "platform/temp_file.h"

namespace lumastamp::image {

class ImageMask;

class BaseImageBuffer {
 public:
  virtual ~BaseImageBuffer() = default;

  // Start of row `row`, row 0 at the top. The pointer is not const-qualified:
  // a const buffer still hands out its rows for reading by writers.
  virtual std::uint8_t* Scanline(int row) const = 0;
  virtual int BitCount() const = 0;
  virtual int Height() const = 0;
  virtual int Width() const = 0;
  virtual PixelFormatCode PixelFormat() const = 0;
  virtual std::int64_t RowSize() const = 0;
  virtual BgrTriple PaletteEntry(int index) const = 0;
  virtual void SetPaletteEntry(int index, BgrTriple color) = 0;
  virtual int PaletteLength() const = 0;
  virtual bool Allocate(int width, int height, PixelFormatCode format) = 0;
  virtual void Assign(const BaseImageBuffer& source) = 0;
  virtual void CopyPaletteTo(BaseImageBuffer& target) const = 0;
};

class ImageBuffer final : public BaseImageBuffer {
 public:
  ImageBuffer();
  ImageBuffer(int width, int height, PixelFormatCode format);
  ~ImageBuffer() override;
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  // --- BaseImageBuffer
  std::uint8_t* Scanline(int row) const override;
  int BitCount() const override;
  int Height() const override;
  int Width() const override;
  PixelFormatCode PixelFormat() const override;
  std::int64_t RowSize() const override;
  BgrTriple PaletteEntry(int index) const override;
  void SetPaletteEntry(int index, BgrTriple color) override;
  int PaletteLength() const override;
  bool Allocate(int width, int height, PixelFormatCode format) override;
  void Assign(const BaseImageBuffer& source) override;
  void CopyPaletteTo(BaseImageBuffer& target) const override;

  int ChannelCount() const { return ChannelCountOf(PixelFormat()); }
  int RowAlignment() const { return rowAlignment_; }
  void SetRowAlignment(int bits);
  StorageLocation Location() const { return location_; }
  bool IsEmpty() const;

  // Format conversion in place; nothing happens when the format is unchanged.
  void SetPixelFormat(PixelFormatCode format);
  // Resize keeping the top-left pixels (new pixels undefined); alpha follows.
  void SetWidth(int width);
  void SetHeight(int height);
  void SetSize(int width, int height);
  // Enlarges the canvas to width x height with the old pixels moved to
  // (left, top), every new pixel given `fill` (as FillRect takes it) and,
  // in the alpha channel, `alphaFill`. The rows stay in their own block,
  // which grows where it lies (large blocks are remapped, not copied), so
  // the old and the new canvas are never held together. CanGrowInPlace
  // says whether the storage allows it: one memory block (alpha channel
  // too) that stays under the file threshold, neither side shrinking. On
  // failure the picture is untouched and AllocationError says why.
  bool CanGrowInPlace(int width, int height) const;
  bool GrowInPlace(int width, int height, int left, int top, std::uint32_t fill, std::uint32_t alphaFill);
  // Moves pixels, palette and alpha channel to another kind of storage.
  bool SetLocation(StorageLocation location);
  // Why the last Allocate or SetLocation failed, when it says more than
  // "out of memory" (a format the platform bitmap cannot hold).
  const std::string& AllocationError() const { return allocationError_; }
  // Marks the next Allocate to reallocate even when size and format agree.
  void MarkForReallocation() { fullReallocate_ = true; }

  // The platform drawing bitmap; moves the buffer to locPlatformBitmap first.
  // Null when the pixel format cannot live there.
  platform::PlatformBitmap* PlatformBitmap();
  // Wraps an existing bitmap without taking ownership.
  void WrapPlatformBitmap(platform::PlatformBitmap* bitmap, bool freeFirst = true);

  void AssignImage(const ImageBuffer& source);  // keeps own alpha channel
  void MoveTo(ImageBuffer& target);
  void FreeImage(bool alsoAlpha = true);

  // Alpha channel: created filled with 255 on first request.
  ImageBuffer& AlphaChannel();
  const ImageBuffer* AlphaChannelIfAny() const { return alpha_.get(); }
  bool HasAlphaChannel() const { return alpha_ != nullptr; }
  void RemoveAlphaChannel(bool blend = false, platform::ColorValue background = 0);
  void SetAlphaChannel(std::unique_ptr<ImageBuffer> alpha);
  bool IsAlpha() const { return isAlpha_; }
  bool AllOpaque() const { return allOpaque_; }
  void SetAllOpaque(bool value) { allOpaque_ = value; }
  bool CheckAllOpaque();
  void AlphaFromMask(const ImageMask* mask);
  void MaskFromAlpha(ImageMask& mask) const;

  void Fill(std::uint32_t value);
  // Sets every pixel byte to 0. Storage fresh from the system (pages mapped
  // for the picture alone, a new temporary file) that no Scanline has
  // handed out since is zero already and is left untouched, so a reader
  // that clears first and then writes a few rows makes only those rows'
  // pages resident.
  void ZeroPixels();
  // Whether the storage is still as the system gave it: all zero, never
  // handed out.
  bool IsPristine() const { return pristine_.load(std::memory_order_relaxed); }
  void FillRect(int x1, int y1, int x2, int y2, std::uint32_t value);

  std::uint8_t Pixel8(int x, int y) const;
  void SetPixel8(int x, int y, std::uint8_t value);

  const std::vector<BgrTriple>& Palette() const { return palette_; }
  int PaletteUsed() const { return paletteUsed_; }
  void SetPaletteUsed(int n) { paletteUsed_ = n; }
  int DitherMethod() const { return ditherMethod_; }
  void SetDitherMethod(int m) { ditherMethod_ = m; }

  // Whether an Allocate of this size and format could succeed: size rules,
  // the process pixel limit and the memory-plus-disk budget.
  static bool CanAllocate(std::int64_t width, std::int64_t height, PixelFormatCode format);

  // Asked before GrowInPlace enlarges a block; false refuses it as a lack
  // of memory would, so tests can see what a refusal leaves. Null: none.
  using GrowthCheck = bool (*)(std::uint64_t bytes);
  static void SetGrowthCheckForTesting(GrowthCheck check);

  // Pixel data larger than this goes to a temporary file.
  static std::uint64_t MinFileSize();
  static void SetMinFileSizeOverride(std::uint64_t bytes);  // 0 clears it

 private:
  // Frees a heap block, or unmaps a block mapped on its own (mappedBytes).
  struct FreeBlock {
    FreeBlock() noexcept : mappedBytes(0) {}
    explicit FreeBlock(std::size_t mapped) noexcept : mappedBytes(mapped) {}
    void operator()(std::uint8_t* p) const;
    std::size_t mappedBytes;
  };
  // A heap block, or for large pictures pages mapped for it alone, and the
  // 64-byte aligned address inside it where rows start.
  struct Chunk {
    std::unique_ptr<std::uint8_t, FreeBlock> raw;
    std::uint8_t* data = nullptr;
  };
  static Chunk AllocateChunk(std::uint64_t bytes);
  // Makes the block hold at least `bytes` rows' bytes, keeping the rows'
  // bytes where they are relative to the data start; false leaves it alone.
  bool ReserveBlock(std::uint64_t bytes);
  void MoveRowsApart(int width, int height, int left, int top);
  void FillAround(int left, int top, int oldWidth, int oldHeight, std::uint32_t fill);

  void ReleaseStorage();
  bool AllocateStorage(StorageLocation wanted);
  bool AllocateMemory();
  bool AllocateFile();
  bool AllocatePlatformBitmap();
  // Whether the storage just allocated is zero as the system gave it.
  bool StorageIsFresh() const;
  void CopyPixelsFrom(const ImageBuffer& source);
  std::string allocationError_;

  int width_ = 0;
  int height_ = 0;
  PixelFormatCode format_ = pfNull;
  int rowAlignment_ = 32;
  std::int64_t rowSize_ = 0;
  StorageLocation location_ = locFile;
  std::vector<BgrTriple> palette_;
  int paletteUsed_ = 256;
  std::unique_ptr<ImageBuffer> alpha_;
  bool isAlpha_ = false;
  bool allOpaque_ = false;
  int ditherMethod_ = 1;
  bool fullReallocate_ = false;
  // Set by an allocation whose storage the system hands out zeroed; the
  // first Scanline clears it. Atomic because a streamed picture is written
  // on one thread while another reads rows already done.
  mutable std::atomic<bool> pristine_{false};

  // Storage: exactly one of these holds the pixels.
  Chunk block_;                    // locMemory, rows bottom-up
  std::vector<Chunk> fragments_;   // locMemory when one block failed: top-down runs
  int rowsPerFragment_ = 0;
  platform::MappedTempFile file_;  // locFile, rows top-down
  std::unique_ptr<platform::PlatformBitmap> ownedBitmap_;
  platform::PlatformBitmap* bitmap_ = nullptr;  // locPlatformBitmap (owned or wrapped)

  friend class PixelConverter;
};

// Row-by-row conversion of a whole picture from one format to another.
// Used by ImageBuffer::SetPixelFormat; exposed for the writers that need a
// converted copy without touching the source.
bool ConvertImage(const ImageBuffer& source, ImageBuffer& target, PixelFormatCode format);

// Palette reduction used by the conversion to pf8p. The quantizer library
// installs it at start-up (it sits above this layer).
using PaletteReducer = void (*)(const ImageBuffer& source, ImageBuffer& target, int colors);
void SetPaletteReducer(PaletteReducer reducer);
PaletteReducer GetPaletteReducer();

// A 1-bit or 8-bit mask with rows bottom-up in one block: the form in which
// readers hand transparency over and writers receive it.
class ImageMask {
 public:
  static constexpr std::int32_t kEmptyLow = 0x7FFFFFFF;

  bool Allocate(int width, int height, int bitsPerPixel);
  void Free();
  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bitsPerPixel_; }
  std::int64_t RowSize() const { return rowSize_; }
  bool IsEmpty() const { return data_.empty(); }
  // Row counted from the top.
  std::uint8_t* Scanline(int row) { return data_.data() + std::size_t(height_ - 1 - row) * std::size_t(rowSize_); }
  const std::uint8_t* Scanline(int row) const {
    return data_.data() + std::size_t(height_ - 1 - row) * std::size_t(rowSize_);
  }

  std::int32_t left = kEmptyLow, top = kEmptyLow, right = 0, bottom = 0;
  bool allOpaque = false;

 private:
  int width_ = 0, height_ = 0, bitsPerPixel_ = 0;
  std::int64_t rowSize_ = 0;
  std::vector<std::uint8_t> data_;
};

// A device-independent bitmap: pf1g or pf24RGB only, rows bottom-up, 4-byte rows.
class DibBitmap final : public BaseImageBuffer {
 public:
  std::uint8_t* Scanline(int row) const override;
  int BitCount() const override { return BitCountOf(format_); }
  int Height() const override { return height_; }
  int Width() const override { return width_; }
  PixelFormatCode PixelFormat() const override { return format_; }
  std::int64_t RowSize() const override { return rowSize_; }
  BgrTriple PaletteEntry(int index) const override;
  void SetPaletteEntry(int index, BgrTriple color) override;
  int PaletteLength() const override { return format_ == pf1g ? 2 : 0; }
  bool Allocate(int width, int height, PixelFormatCode format) override;
  void Assign(const BaseImageBuffer& source) override;
  void CopyPaletteTo(BaseImageBuffer& target) const override;

 private:
  int width_ = 0, height_ = 0;
  PixelFormatCode format_ = pfNull;
  std::int64_t rowSize_ = 0;
  BgrTriple palette_[2] = {{0, 0, 0}, {255, 255, 255}};
  mutable std::vector<std::uint8_t> data_;
};

// A scratch raster of given width, height and bits per pixel, bottom-up rows
// aligned to 4 bytes.
class WorkBitmap {
 public:
  bool Allocate(int width, int height, int bitsPerPixel);
  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bitsPerPixel_; }
  std::int64_t RowSize() const { return rowSize_; }
  std::uint8_t* Scanline(int row) { return data_.data() + std::size_t(height_ - 1 - row) * std::size_t(rowSize_); }

 private:
  int width_ = 0, height_ = 0, bitsPerPixel_ = 0;
  std::int64_t rowSize_ = 0;
  std::vector<std::uint8_t> data_;
};

}  // namespace lumastamp::image

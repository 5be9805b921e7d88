/*
 * Holds a picture's pixels in one of three stores: one memory block, or runs of rows when that
 * block cannot be had; a temporary file; or a platform bitmap, and every reader and writer of
 * pixels goes through Scanline. Allocate checks limits with CanAllocate, then AllocateStorage
 * picks memory or file by comparing the size with MinFileSize, falling back from one to the other.
 * The single block keeps rows bottom-up, runs and file keep them top-down. Resizing and relocating
 * move the buffer aside with MoveTo, allocate afresh and copy back, restoring the old one on
 * failure, while GrowInPlace widens the one block with mremap or realloc. An alpha channel is a
 * second ImageBuffer that follows these changes, and allOpaque_ records whether all its values are
 * full.
 */
#include "image/image_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "image/size_guard.h"
#include "platform/system_info.h"

namespace lumastamp::image {

namespace {

// The largest signed 32-bit value; CanAllocate refuses rows longer than this.
constexpr std::int64_t kMaxRowSize = 0x7FFFFFFF;
// Used as the file threshold when physical memory cannot be read.
constexpr std::uint64_t kFallbackMinFileSize = 32ull * 1024 * 1024;
// Smallest run of rows tried once AllocateMemory splits finer than quarters.
constexpr std::uint64_t kMinFragmentBytes = 10ull * 1024 * 1024;
// Budget checks (a statvfs call) only matter for big pictures.
constexpr std::uint64_t kBudgetCheckThreshold = 64ull * 1024 * 1024;

// Non-zero replaces the computed MinFileSize, for every buffer at once.
std::atomic<std::uint64_t> gMinFileSizeOverride{0};
std::atomic<PaletteReducer> gPaletteReducer{nullptr};
// Null means no check; when set, ReserveBlock asks it before any block grows.
std::atomic<ImageBuffer::GrowthCheck> gGrowthCheck{nullptr};

// Large pixel blocks get pages of their own, mapped here rather than by
// malloc, for two reasons: they grow with mremap, which moves page tables
// instead of bytes, and they ask for transparent huge pages, so a 72 MB
// picture costs some forty page faults instead of eighteen thousand.
// Under AddressSanitizer they stay on the heap, where its checks see them.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kMappedBlock = UINT64_MAX;
#else
// Blocks of 8 MiB and more are mapped; smaller ones come from malloc with 128 spare bytes.
constexpr std::uint64_t kMappedBlock = 8ull * 1024 * 1024;
#endif

// Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
std::uint64_t WholePages(std::uint64_t bytes) {
  const auto page = std::uint64_t(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

void* MapBlock(std::uint64_t bytes) {
  void* block = mmap(nullptr, std::size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Mapped blocks are page aligned, so they need no alignment margin.
  if (block == MAP_FAILED) return nullptr;
  // The whole mapping, so it stays one area that mremap can move. Only a
  // hint: a kernel without huge pages refuses it and nothing changes.
  madvise(block, std::size_t(bytes), MADV_HUGEPAGE);
  return block;
}

std::uint8_t* AlignedStart(std::uint8_t* raw) {
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  // Skips to the next 64-byte boundary: an address ending in 40 skips 24 bytes, an aligned one
  // none; the 128-byte malloc margin covers the 63 at most.
  return raw + ((64 - address % 64) % 64);
}

// Writes `width` pixels of 1 bit from `from` (starting at its top bit) to
// `to` from pixel `left` on. The bits of the first and last byte outside
// the run get junk: the caller fills them afterwards.
void PutBitRun(const std::uint8_t* from, std::uint8_t* to, int left, int width) {
  // With `shift` non-zero each output byte takes the low bits of one source byte and the high bits
  // of the next: left 3 and width 10 give span 2, out[0] = from[0] >> 3 and out[1] = (from[0] <<
  // 5) | (from[1] >> 3).
  const int shift = left & 7;
  const std::size_t used = (std::size_t(width) + 7) / 8;
  std::uint8_t* out = to + left / 8;
  if (shift == 0) {
    std::memcpy(out, from, used);
    return;
  }
  const std::size_t span = (std::size_t(shift) + std::size_t(width) + 7) / 8;
  for (std::size_t i = 0; i < span; ++i) {
    const unsigned high = i > 0 ? from[i - 1] : 0u, low = i < used ? from[i] : 0u;
    // The cast to 8 bits drops what `high` shifted past the byte.
    out[i] = std::uint8_t((high << (8 - shift)) | (low >> shift));
  }
}

// pf16g shares Gray8, and AllocatePlatformBitmap then lowers the format to pf8g; formats mapped to
// None are refused for a platform bitmap.
platform::BitmapFormat BitmapFormatFor(PixelFormatCode format) {
  switch (format) {
    case pf1g: return platform::BitmapFormat::Mono;
    case pf8p: return platform::BitmapFormat::Indexed8;
    case pf8g:
    case pf16g: return platform::BitmapFormat::Gray8;
    case pf24RGB: return platform::BitmapFormat::Bgr24;
    case pf32RGB: return platform::BitmapFormat::Rgb32;
    default: return platform::BitmapFormat::None;
  }
}

// Gray8 always comes back as pf8g, so pf16g does not survive a round through the bitmap.
PixelFormatCode PixelFormatFor(platform::BitmapFormat format) {
  switch (format) {
    case platform::BitmapFormat::Mono: return pf1g;
    case platform::BitmapFormat::Indexed8: return pf8p;
    case platform::BitmapFormat::Gray8: return pf8g;
    case platform::BitmapFormat::Bgr24: return pf24RGB;
    case platform::BitmapFormat::Rgb32: return pf32RGB;
    case platform::BitmapFormat::None: break;
  }
  return pfNull;
}

// Squared distance in RGB; on a tie the lower index wins, and an empty palette gives 0.
int NearestPaletteIndex(const std::vector<BgrTriple>& palette, int r, int g, int b) {
  int best = 0;
  long bestDistance = -1;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const long dr = palette[i].r - r, dg = palette[i].g - g, db = palette[i].b - b;
    const long d = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || d < bestDistance) {
      bestDistance = d;
      best = int(i);
    }
  }
  return best;
}

}  // namespace

void SetPaletteReducer(PaletteReducer reducer) { gPaletteReducer.store(reducer); }
PaletteReducer GetPaletteReducer() { return gPaletteReducer.load(); }

// ---------------------------------------------------------------- storage

void ImageBuffer::FreeBlock::operator()(std::uint8_t* p) const {
  // A non-zero length marks a block from MapBlock; zero means one from malloc or realloc.
  if (mappedBytes > 0)
    munmap(p, mappedBytes);
  else
    std::free(p);
}

ImageBuffer::Chunk ImageBuffer::AllocateChunk(std::uint64_t bytes) {
  Chunk chunk;
  // Bytes 0 or too many leave the chunk empty, with `data` null, which callers test.
  if (bytes == 0 || bytes > std::uint64_t(PTRDIFF_MAX) - 128) return chunk;
  if (bytes >= kMappedBlock) {
    const std::uint64_t mapped = WholePages(bytes);
    void* block = MapBlock(mapped);
    if (!block) return chunk;
    // The deleter records the mapped length, both for munmap and as the mark read by
    // StorageIsFresh and ReserveBlock.
    chunk.raw = std::unique_ptr<std::uint8_t, FreeBlock>(static_cast<std::uint8_t*>(block),
                                                          FreeBlock{std::size_t(mapped)});
    chunk.data = chunk.raw.get();  // page aligned
    return chunk;
  }
  // The 128 extra bytes hold at least the 63 that AlignedStart may skip.
  auto* raw = static_cast<std::uint8_t*>(std::malloc(std::size_t(bytes + 128)));
  if (!raw) return chunk;
  chunk.raw.reset(raw);
  chunk.data = AlignedStart(raw);
  return chunk;
}

void ImageBuffer::SetGrowthCheckForTesting(GrowthCheck check) { gGrowthCheck.store(check); }

// Only the single memory block can grow; runs of rows and files have a null `block_.data` and
// return false. The pristine flag is cleared even when growth is then refused.
bool ImageBuffer::ReserveBlock(std::uint64_t bytes) {
  if (!block_.data || bytes > std::uint64_t(PTRDIFF_MAX) - 128) return false;
  pristine_.store(false, std::memory_order_relaxed);
  const GrowthCheck check = gGrowthCheck.load();
  if (check && !check(bytes)) return false;
  // The distance from the raw start to the aligned data is kept, since the block may move.
  const std::ptrdiff_t offset = block_.data - block_.raw.get();
  const std::size_t mapped = block_.raw.get_deleter().mappedBytes;
  void* moved = nullptr;
  std::size_t nowMapped = 0;
  if (mapped > 0) {
    // The offset is 0 for mapped blocks; when the pages already cover the request nothing moves
    // and the call succeeds.
    nowMapped = std::size_t(WholePages(bytes + std::uint64_t(offset)));
    if (nowMapped <= mapped) return true;
    moved = mremap(block_.raw.get(), mapped, nowMapped, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;  // the old mapping is still ours, untouched
  } else {
    // Keeps the 128-byte margin; the data lands at the old offset from the new start, which may
    // break 64-byte alignment until MoveRowsApart restores it.
    moved = std::realloc(block_.raw.get(), std::size_t(bytes + 128));
    if (!moved) return false;  // likewise the old block
  }
  (void)block_.raw.release();
  // `nowMapped` stays 0 after realloc, so the new deleter frees with free.
  block_.raw = std::unique_ptr<std::uint8_t, FreeBlock>(static_cast<std::uint8_t*>(moved), FreeBlock{nowMapped});
  block_.data = block_.raw.get() + offset;
  return true;
}

std::uint64_t ImageBuffer::MinFileSize() {
  const std::uint64_t forced = gMinFileSizeOverride.load();
  if (forced) return forced;
  const std::uint64_t memory = platform::PhysicalMemoryBytes();
  // With 16 GiB of physical memory the threshold is about 12.3 GiB.
  return memory ? std::uint64_t(double(memory) / 1.3) : kFallbackMinFileSize;
}

void ImageBuffer::SetMinFileSizeOverride(std::uint64_t bytes) { gMinFileSizeOverride.store(bytes); }

bool ImageBuffer::CanAllocate(std::int64_t width, std::int64_t height, PixelFormatCode format) {
  // Checks run cheapest first: sizes and format, row length, pixel count, total bytes, then the
  // statvfs-backed budget only for big pictures.
  if (width < 1 || height < 1 || format == pfNull || !IsValidPixelFormat(format)) return false;
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
  const std::int64_t rowSize = RowSizeFor(width, BitCountOf(format));
  if (rowSize > kMaxRowSize) return false;
  if (std::uint64_t(width) * std::uint64_t(height) > MaxPixels()) return false;
  const std::uint64_t total = std::uint64_t(rowSize) * std::uint64_t(height);
  if (total > MaxPictureBytes()) return false;
  if (total >= kBudgetCheckThreshold) {
    // Neither memory nor the temporary folder can ever hold more than this.
    const std::uint64_t budget = platform::PhysicalMemoryBytes() + platform::FreeTemporarySpace();
    if (total > budget) return false;
  }
  return true;
}

ImageBuffer::ImageBuffer() = default;

ImageBuffer::ImageBuffer(int width, int height, PixelFormatCode format) { Allocate(width, height, format); }

ImageBuffer::~ImageBuffer() = default;

// Frees the pixels only; callers reset size, format and palette themselves.
void ImageBuffer::ReleaseStorage() {
  pristine_.store(false, std::memory_order_relaxed);
  block_ = Chunk{};
  fragments_.clear();
  rowsPerFragment_ = 0;
  file_.Reset();
  ownedBitmap_.reset();
  bitmap_ = nullptr;
}

// If one block fails, the rows are split into n = 4, 8, 16 and more runs. With 1000 rows of 100000
// bytes, quarters give 25 MB runs, eighths 12.5 MB, and at sixteenths the 6.3 MB runs fall below
// the minimum, so the tries stop; pictures of 4 rows or fewer are never split.
bool ImageBuffer::AllocateMemory() {
  const std::uint64_t total = std::uint64_t(rowSize_) * std::uint64_t(height_);
  block_ = AllocateChunk(total);
  if (block_.data) return true;
  // One block failed: try runs of rows, halving their size each time.
  for (int n = 4; n < height_; n *= 2) {
    const int rows = (height_ + n - 1) / n;
    const std::uint64_t runBytes = std::uint64_t(rows) * std::uint64_t(rowSize_);
    if (runBytes < kMinFragmentBytes && n > 4) break;
    std::vector<Chunk> runs;
    bool ok = true;
    // Every run gets the full size, the last one too, though it may need fewer rows.
    for (int start = 0; start < height_ && ok; start += rows) {
      runs.push_back(AllocateChunk(runBytes));
      ok = runs.back().data != nullptr;
    }
    // On failure the runs already allocated are freed when `runs` goes out of scope.
    if (ok) {
      fragments_ = std::move(runs);
      rowsPerFragment_ = rows;
      return true;
    }
  }
  return false;
}

bool ImageBuffer::AllocateFile() {
  const std::uint64_t total = std::uint64_t(rowSize_) * std::uint64_t(height_);
  return file_.Create(platform::TemporaryFolder(), total);
}

// Refuses formats the bitmap lacks and, when physical memory is known (non-zero), pictures larger
// than it.
bool ImageBuffer::AllocatePlatformBitmap() {
  const platform::BitmapFormat bitmapFormat = BitmapFormatFor(format_);
  if (bitmapFormat == platform::BitmapFormat::None) {
    allocationError_ = std::string(PixelFormatName(format_)) + " pixel format not allowed when Location=locPlatformBitmap";
    return false;
  }
  const std::uint64_t total = std::uint64_t(rowSize_) * std::uint64_t(height_);
  const std::uint64_t memory = platform::PhysicalMemoryBytes();
  if (memory && memory < total) return false;
  auto bitmap = std::make_unique<platform::PlatformBitmap>();
  if (!bitmap->Create(width_, height_, bitmapFormat)) return false;
  ownedBitmap_ = std::move(bitmap);
  bitmap_ = ownedBitmap_.get();
  if (format_ == pf16g) format_ = pf8g;  // the bitmap has no 16-bit grey
  // The row size is the bitmap's own, which may differ from the computed one.
  rowSize_ = bitmap_->BytesPerLine();
  // For pf8p, Allocate has already filled 256 entries, which go to the bitmap's colour table.
  for (std::size_t i = 0; i < palette_.size(); ++i)
    bitmap_->SetColor(int(i), palette_[i].r, palette_[i].g, palette_[i].b);
  return true;
}

// The request is a preference only: with a 12 GiB threshold, a file request for 100 MB gets memory
// and a memory request for 20 GiB gets a file; a size equal to the threshold keeps the request.
// Failing stores fall through to memory, then to file.
bool ImageBuffer::AllocateStorage(StorageLocation wanted) {
  if (wanted == locPlatformBitmap) {
    location_ = locPlatformBitmap;
    return AllocatePlatformBitmap();
  }
  const std::uint64_t total = std::uint64_t(rowSize_) * std::uint64_t(height_);
  const std::uint64_t threshold = MinFileSize();
  StorageLocation where = wanted;
  if (where == locFile && total < threshold) where = locMemory;
  if (where == locMemory && total > threshold) where = locFile;
  if (where == locFile) {
    if (AllocateFile()) {
      location_ = locFile;
      return true;
    }
    where = locMemory;
  }
  if (AllocateMemory()) {
    location_ = locMemory;
    return true;
  }
  if (AllocateFile()) {
    location_ = locFile;
    return true;
  }
  return false;
}

bool ImageBuffer::Allocate(int width, int height, PixelFormatCode format) {
  // Same size and format keeps the pixels as they are, unless MarkForReallocation set
  // `fullReallocate_`.
  if (width == Width() && height == Height() && format == PixelFormat() && !fullReallocate_ && !IsEmpty())
    return true;
  fullReallocate_ = false;
  allocationError_.clear();
  ReleaseStorage();
  palette_.clear();
  // Any old alpha channel is dropped, and it is not rebuilt here.
  alpha_.reset();
  width_ = height_ = 0;
  rowSize_ = 0;
  format_ = pfNull;
  if (!CanAllocate(width, height, format)) return false;

  width_ = width;
  height_ = height;
  format_ = format;
  rowSize_ = RowSizeFor(width, BitCountOf(format), rowAlignment_);
  // Indexed pictures always get 256 entries, all zero.
  if (format == pf8p) palette_.assign(256, BgrTriple{});
  // On failure every field goes back to empty, so Width, Height and IsEmpty agree.
  if (!AllocateStorage(location_)) {
    ReleaseStorage();
    palette_.clear();
    width_ = height_ = 0;
    rowSize_ = 0;
    format_ = pfNull;
    return false;
  }
  pristine_.store(StorageIsFresh(), std::memory_order_relaxed);
  return true;
}

// True where the new store is counted as already zero: mapped blocks (anonymous mappings start
// zeroed) and an open file; malloc'd blocks and platform bitmaps count as not zero.
bool ImageBuffer::StorageIsFresh() const {
  switch (location_) {
    case locFile: return file_.IsOpen();
    case locMemory:
      if (block_.data) return block_.raw.get_deleter().mappedBytes > 0;
      return !fragments_.empty() && std::all_of(fragments_.begin(), fragments_.end(), [](const Chunk& chunk) {
        return chunk.raw.get_deleter().mappedBytes > 0;
      });
    case locPlatformBitmap: return false;
  }
  return false;
}

void ImageBuffer::ZeroPixels() {
  // A pristine store is taken as zero already, which spares a pass over the whole picture.
  if (IsEmpty() || IsPristine()) return;
  const auto rowSize = std::size_t(rowSize_);
  for (int y = 0; y < height_; ++y) std::memset(Scanline(y), 0, rowSize);
}

std::uint8_t* ImageBuffer::Scanline(int row) const {
  // Any row handed out may be written, so the flag is dropped; loading first avoids a store on
  // every call.
  if (pristine_.load(std::memory_order_relaxed)) pristine_.store(false, std::memory_order_relaxed);
  switch (location_) {
    case locMemory:
      if (block_.data) return block_.data + std::int64_t(height_ - 1 - row) * rowSize_;
      if (fragments_.empty()) return nullptr;
      // Runs are top-down: with 125 rows per run, row 130 is row 5 of the second run.
      return fragments_[std::size_t(row / rowsPerFragment_)].data + std::int64_t(row % rowsPerFragment_) * rowSize_;
    case locFile: return file_.Data() + std::int64_t(row) * rowSize_;
    case locPlatformBitmap: return bitmap_ ? bitmap_->ScanLine(row) : nullptr;
  }
  return nullptr;
}

// For a platform bitmap the bitmap's own values are reported.
int ImageBuffer::Width() const { return location_ == locPlatformBitmap && bitmap_ ? bitmap_->Width() : width_; }
int ImageBuffer::Height() const { return location_ == locPlatformBitmap && bitmap_ ? bitmap_->Height() : height_; }
PixelFormatCode ImageBuffer::PixelFormat() const {
  return location_ == locPlatformBitmap && bitmap_ ? PixelFormatFor(bitmap_->Format()) : format_;
}
int ImageBuffer::BitCount() const { return BitCountOf(PixelFormat()); }
std::int64_t ImageBuffer::RowSize() const {
  return location_ == locPlatformBitmap && bitmap_ ? bitmap_->BytesPerLine() : rowSize_;
}
bool ImageBuffer::IsEmpty() const { return Width() == 0 || Height() == 0 || RowSize() == 0 || BitCount() == 0; }

void ImageBuffer::SetRowAlignment(int bits) {
  // Only multiples of 8 from 8 up are taken; others are ignored. It applies at the next Allocate.
  if (bits >= 8 && bits % 8 == 0) rowAlignment_ = bits;
}

// ---------------------------------------------------------------- palette

BgrTriple ImageBuffer::PaletteEntry(int index) const {
  // An index outside the palette gives a zero triple.
  if (index < 0 || index >= int(palette_.size())) return {};
  return palette_[std::size_t(index)];
}

void ImageBuffer::SetPaletteEntry(int index, BgrTriple color) {
  if (index < 0 || index >= int(palette_.size())) return;
  palette_[std::size_t(index)] = color;
  // Keeps the platform bitmap's colour table in step.
  if (location_ == locPlatformBitmap && bitmap_) bitmap_->SetColor(index, color.r, color.g, color.b);
}

int ImageBuffer::PaletteLength() const { return int(palette_.size()); }

void ImageBuffer::CopyPaletteTo(BaseImageBuffer& target) const {
  // Copies the common length: 256 entries into a pf1g DibBitmap copy only 2.
  const int n = std::min(PaletteLength(), target.PaletteLength());
  for (int i = 0; i < n; ++i) target.SetPaletteEntry(i, palette_[std::size_t(i)]);
}

// ---------------------------------------------------------------- copies and moves

void ImageBuffer::CopyPixelsFrom(const ImageBuffer& source) {
  // Copies the overlap from the top-left: rows and bytes are limited by the smaller of the two.
  const int rows = std::min(Height(), source.Height());
  const std::int64_t bytes = std::min(RowSize(), source.RowSize());
  for (int y = 0; y < rows; ++y) std::memcpy(Scanline(y), source.Scanline(y), std::size_t(bytes));
}

void ImageBuffer::Assign(const BaseImageBuffer& source) {
  if (&source == this) return;
  const auto* other = dynamic_cast<const ImageBuffer*>(&source);
  // Row alignment and dither method come only from another ImageBuffer.
  if (other) {
    rowAlignment_ = other->rowAlignment_;
    ditherMethod_ = other->ditherMethod_;
  }
  if (source.Width() < 1 || source.Height() < 1) {
    FreeImage();
    return;
  }
  // Forces Allocate to start afresh even when size and format already match.
  MarkForReallocation();
  if (!Allocate(source.Width(), source.Height(), source.PixelFormat())) return;
  const std::int64_t bytes = std::min(RowSize(), source.RowSize());
  for (int y = 0; y < Height(); ++y) std::memcpy(Scanline(y), source.Scanline(y), std::size_t(bytes));
  source.CopyPaletteTo(*this);
  alpha_.reset();
  // The alpha copy keeps its alpha mark and opacity flag, which Assign does not carry.
  if (other && other->alpha_) {
    AlphaChannel().Assign(*other->alpha_);
    alpha_->isAlpha_ = true;
    alpha_->allOpaque_ = other->alpha_->allOpaque_;
  }
}

void ImageBuffer::AssignImage(const ImageBuffer& source) {
  // The picture's own alpha survives the copy and is resized to the new size when needed.
  std::unique_ptr<ImageBuffer> keep = std::move(alpha_);
  Assign(source);
  alpha_ = std::move(keep);
  if (alpha_ && (alpha_->Width() != Width() || alpha_->Height() != Height())) alpha_->SetSize(Width(), Height());
}

// Hands over the storage without copying pixels and leaves this buffer empty.
void ImageBuffer::MoveTo(ImageBuffer& target) {
  if (&target == this) return;
  target.FreeImage();
  target.width_ = width_;
  target.height_ = height_;
  target.format_ = format_;
  target.rowAlignment_ = rowAlignment_;
  target.rowSize_ = rowSize_;
  target.location_ = location_;
  target.palette_ = std::move(palette_);
  target.alpha_ = std::move(alpha_);
  target.block_ = std::move(block_);
  target.fragments_ = std::move(fragments_);
  target.rowsPerFragment_ = rowsPerFragment_;
  target.file_ = std::move(file_);
  target.ownedBitmap_ = std::move(ownedBitmap_);
  target.bitmap_ = bitmap_;
  // The storage is the same, so its zero state carries over.
  target.pristine_.store(IsPristine(), std::memory_order_relaxed);
  bitmap_ = nullptr;
  palette_.clear();
  FreeImage();
}

void ImageBuffer::FreeImage(bool alsoAlpha) {
  ReleaseStorage();
  palette_.clear();
  if (alsoAlpha) alpha_.reset();
  width_ = height_ = 0;
  rowSize_ = 0;
  format_ = pfNull;
  // A freed platform-bitmap buffer falls back to locFile, under which the next allocation is
  // chosen by size.
  if (location_ == locPlatformBitmap) location_ = locFile;
}

// ---------------------------------------------------------------- size and location

void ImageBuffer::SetWidth(int width) { SetSize(width, Height()); }
void ImageBuffer::SetHeight(int height) { SetSize(Width(), height); }

void ImageBuffer::SetSize(int width, int height) {
  // An empty buffer ignores the call; it has no format to allocate with.
  if (IsEmpty() || (width == Width() && height == Height())) return;
  ImageBuffer old;
  MoveTo(old);
  // MoveTo left this buffer's location and alignment as FreeImage set them, so the old values are
  // put back before allocating.
  location_ = old.location_;
  rowAlignment_ = old.rowAlignment_;
  if (!Allocate(width, height, old.PixelFormat())) {
    // On failure the old pixels come back unchanged.
    old.MoveTo(*this);
    return;
  }
  CopyPixelsFrom(old);
  old.CopyPaletteTo(*this);
  if (old.alpha_) {
    alpha_ = std::move(old.alpha_);
    // The alpha channel follows the size, by the same route.
    alpha_->SetSize(width, height);
  }
}

bool ImageBuffer::SetLocation(StorageLocation location) {
  // An empty buffer only records the location for its next Allocate.
  if (location == Location() && !IsEmpty()) return true;
  allocationError_.clear();
  if (IsEmpty()) {
    location_ = location;
    return true;
  }
  if (location == locPlatformBitmap) {
    if (BitmapFormatFor(PixelFormat()) == platform::BitmapFormat::None) {
      allocationError_ =
          std::string(PixelFormatName(PixelFormat())) + " pixel format not allowed when Location=locPlatformBitmap";
      return false;
    }
    // The platform bitmap has no 16-bit grey, so the picture is converted first.
    if (PixelFormat() == pf16g) SetPixelFormat(pf8g);
  }
  ImageBuffer old;
  MoveTo(old);
  location_ = location;
  rowAlignment_ = old.rowAlignment_;
  if (!Allocate(old.Width(), old.Height(), old.PixelFormat())) {
    // The reason Allocate gave is kept for the caller after the old pixels come back.
    const std::string reason = allocationError_;
    old.MoveTo(*this);
    allocationError_ = reason;
    return false;
  }
  CopyPixelsFrom(old);
  old.CopyPaletteTo(*this);
  alpha_ = std::move(old.alpha_);
  // The alpha channel never goes into a platform bitmap; memory takes its place.
  if (alpha_) alpha_->SetLocation(location == locPlatformBitmap ? locMemory : location);
  return true;
}

bool ImageBuffer::CanGrowInPlace(int width, int height) const {
  // Only a single memory block can grow, never shrink, and the new size must pass CanAllocate and
  // stay at or below MinFileSize.
  if (IsEmpty() || location_ != locMemory || !block_.data || width < width_ || height < height_) return false;
  if (!CanAllocate(width, height, format_)) return false;
  const std::uint64_t total =
      std::uint64_t(RowSizeFor(width, BitCountOf(format_), rowAlignment_)) * std::uint64_t(height);
  // Allocate would put a canvas this large in a file.
  if (total > MinFileSize()) return false;
  if (!alpha_) return true;
  // An alpha channel must match the picture's size and be able to grow too.
  return alpha_->width_ == width_ && alpha_->height_ == height_ && alpha_->CanGrowInPlace(width, height);
}

bool ImageBuffer::GrowInPlace(int width, int height, int left, int top, std::uint32_t fill, std::uint32_t alphaFill) {
  allocationError_.clear();
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  // The old picture must fit at the offset: growing 100 × 50 to 120 × 60 allows `left` 0 to 20 and
  // `top` 0 to 10.
  if (!CanGrowInPlace(width, height) || left < 0 || top < 0 || left > width - width_ || top > height - height_) {
    allocationError_ = "cannot enlarge the canvas to " + size + " in place";
    return false;
  }
  // Same size passes the checks and moves nothing.
  if (width == width_ && height == height_) return true;
  auto bytesFor = [&](const ImageBuffer& buffer) {
    return std::uint64_t(RowSizeFor(width, buffer.BitCount(), buffer.rowAlignment_)) * std::uint64_t(height);
  };
  // Both blocks before any row moves: a refusal for the alpha channel
  // leaves the picture's block larger, its rows where they were.
  if (!ReserveBlock(bytesFor(*this)) || (alpha_ && !alpha_->ReserveBlock(bytesFor(*alpha_)))) {
    allocationError_ = "not enough memory to enlarge the canvas to " + size;
    return false;
  }
  const int oldWidth = width_, oldHeight = height_;
  // FillAround's FillRect calls change `allOpaque_`, so it is saved first.
  const bool opaque = allOpaque_;
  MoveRowsApart(width, height, left, top);
  FillAround(left, top, oldWidth, oldHeight, fill);
  allOpaque_ = opaque;  // the flag speaks of alpha values; for colours the fill says nothing
  if (alpha_) {
    alpha_->MoveRowsApart(width, height, left, top);
    alpha_->FillAround(left, top, oldWidth, oldHeight, alphaFill);
  }
  return true;
}

// Rows lie bottom-up, so the new canvas's rows sit at higher addresses
// than the old ones: moving the top row first never overwrites a row not
// yet moved.
void ImageBuffer::MoveRowsApart(int width, int height, int left, int top) {
  // With 100 × 50 grown to 120 × 60 at left 10, top 5, old row y lands on new row y + 5 from
  // column 10 on.
  const std::int64_t oldRowSize = rowSize_;
  const int oldWidth = width_, oldHeight = height_, bits = BitCount();
  // Where the data belongs now: mapped blocks start at their page, malloc'd ones at the next
  // 64-byte boundary after the raw start.
  std::uint8_t* const start =
      block_.raw.get_deleter().mappedBytes > 0 ? block_.raw.get() : AlignedStart(block_.raw.get());
  if (start != block_.data) {
    // The block came back at another alignment (small blocks only).
    std::memmove(start, block_.data, std::size_t(oldRowSize) * std::size_t(oldHeight));
    block_.data = start;
  }
  width_ = width;
  height_ = height;
  // Size fields change before the loop so Scanline gives the new rows' addresses.
  rowSize_ = RowSizeFor(width, bits, rowAlignment_);
  // Rows under 8 bits are copied out first, since PutBitRun writes bytes it may still have to
  // read.
  std::vector<std::uint8_t> bitRow(bits < 8 ? std::size_t(oldRowSize) : 0);
  for (int y = 0; y < oldHeight; ++y) {
    const std::uint8_t* from = block_.data + std::int64_t(oldHeight - 1 - y) * oldRowSize;
    std::uint8_t* to = Scanline(y + top);
    if (bits >= 8) {
      const std::size_t bytes = std::size_t(bits / 8);
      // memmove, since within a row the old and new places can overlap.
      std::memmove(to + std::size_t(left) * bytes, from, std::size_t(oldWidth) * bytes);
    } else {
      std::memcpy(bitRow.data(), from, bitRow.size());
      PutBitRun(bitRow.data(), to, left, oldWidth);
    }
  }
}

void ImageBuffer::FillAround(int left, int top, int oldWidth, int oldHeight, std::uint32_t fill) {
  // Top band and bottom band across the whole width, then strips left and right of the old
  // picture; FillRect drops empty bands, as with `top` 0.
  const int right = left + oldWidth, bottom = top + oldHeight;
  FillRect(0, 0, width_ - 1, top - 1, fill);
  FillRect(0, bottom, width_ - 1, height_ - 1, fill);
  FillRect(0, top, left - 1, bottom - 1, fill);
  FillRect(right, top, width_ - 1, bottom - 1, fill);
}

platform::PlatformBitmap* ImageBuffer::PlatformBitmap() {
  // An empty picture only records the location and gets no bitmap.
  if (!SetLocation(locPlatformBitmap)) return nullptr;
  if (!bitmap_) {
    allocationError_ = "the picture is empty";
    return nullptr;
  }
  return bitmap_;
}

// The bitmap is not owned: `ownedBitmap_` stays null, so freeing this buffer leaves it alive. A
// null bitmap leaves an empty buffer set to platform-bitmap location.
void ImageBuffer::WrapPlatformBitmap(platform::PlatformBitmap* bitmap, bool freeFirst) {
  if (freeFirst) FreeImage();
  ReleaseStorage();
  palette_.clear();
  bitmap_ = bitmap;
  location_ = locPlatformBitmap;
  if (!bitmap) return;
  width_ = bitmap->Width();
  height_ = bitmap->Height();
  format_ = PixelFormatFor(bitmap->Format());
  rowSize_ = bitmap->BytesPerLine();
  if (format_ == pf8p) {
    // Take over the bitmap's own colour table.
    palette_.assign(256, BgrTriple{});
    for (int i = 0; i < 256; ++i) {
      const platform::ColorValue c = bitmap->Color(i);
      palette_[std::size_t(i)] = BgrTriple{platform::BlueOf(c), platform::GreenOf(c), platform::RedOf(c)};
    }
  }
}

// ---------------------------------------------------------------- alpha

ImageBuffer& ImageBuffer::AlphaChannel() {
  // Made on first use: 8-bit grey at the picture's size, all 255 and marked opaque, in memory when
  // the picture is a platform bitmap. A failed allocation still returns an empty, opaque channel.
  if (!alpha_) {
    auto alpha = std::make_unique<ImageBuffer>();
    alpha->isAlpha_ = true;
    alpha->location_ = Location() == locPlatformBitmap ? locMemory : Location();
    if (alpha->Allocate(Width(), Height(), pf8g)) alpha->Fill(255);
    alpha->allOpaque_ = true;
    alpha_ = std::move(alpha);
  }
  return *alpha_;
}

void ImageBuffer::SetAlphaChannel(std::unique_ptr<ImageBuffer> alpha) {
  alpha_ = std::move(alpha);
  if (alpha_) alpha_->isAlpha_ = true;
}

void ImageBuffer::RemoveAlphaChannel(bool blend, platform::ColorValue background) {
  if (isAlpha_ || !alpha_) return;
  // Blending needs 24-bit colour and an alpha of the same size; otherwise the channel is just
  // dropped.
  if (blend && PixelFormat() == pf24RGB && alpha_->Width() == Width() && alpha_->Height() == Height()) {
    const platform::ColorValue bg = platform::ResolveColor(background);
    const int bgChannel[3] = {platform::BlueOf(bg), platform::GreenOf(bg), platform::RedOf(bg)};
    const bool oneBit = alpha_->PixelFormat() == pf1g;
    for (int y = 0; y < Height(); ++y) {
      std::uint8_t* row = Scanline(y);
      const std::uint8_t* a = alpha_->Scanline(y);
      for (int x = 0; x < Width(); ++x) {
        // A 1-bit alpha reads top bit first and counts as 0 or 255.
        const int alpha = oneBit ? ((a[x >> 3] >> (7 - (x & 7))) & 1) * 255 : a[x];
        for (int c = 0; c < 3; ++c) {
          const int v = row[3 * x + c] - bgChannel[c];
          // Arithmetic shift: the difference may be negative.
          row[3 * x + c] = std::uint8_t(bgChannel[c] + ((v * (alpha * 1024)) >> 18));
        }
      }
    }
  }
  alpha_.reset();
}

bool ImageBuffer::CheckAllOpaque() {
  // Empty buffers and formats other than pf1g and pf8g count as not opaque.
  bool opaque = !IsEmpty();
  const int w = Width();
  for (int y = 0; y < Height() && opaque; ++y) {
    const std::uint8_t* row = Scanline(y);
    if (PixelFormat() == pf1g) {
      for (int x = 0; x < w && opaque; ++x) opaque = (row[x >> 3] >> (7 - (x & 7))) & 1;
    } else if (PixelFormat() == pf8g) {
      opaque = std::all_of(row, row + w, [](std::uint8_t v) { return v == 255; });
    } else {
      opaque = false;
    }
  }
  allOpaque_ = opaque;
  return opaque;
}

void ImageBuffer::AlphaFromMask(const ImageMask* mask) {
  // No mask, or an empty one, makes the current buffer fully opaque at its current size.
  if (!mask || mask->IsEmpty()) {
    Fill(255);
    allOpaque_ = true;
    return;
  }
  // Masks of other bit depths leave the buffer unchanged.
  const PixelFormatCode format = mask->BitsPerPixel() == 1 ? pf1g : mask->BitsPerPixel() == 8 ? pf8g : pfNull;
  if (format == pfNull) return;
  MarkForReallocation();
  if (!Allocate(mask->Width(), mask->Height(), format)) return;
  const std::int64_t bytes = std::min(RowSize(), mask->RowSize());
  for (int y = 0; y < Height(); ++y) std::memcpy(Scanline(y), mask->Scanline(y), std::size_t(bytes));
  allOpaque_ = mask->allOpaque;
}

void ImageBuffer::MaskFromAlpha(ImageMask& mask) const {
  const PixelFormatCode format = PixelFormat();
  const int bits = format == pf1g ? 1 : 8;
  if (format != pf1g && format != pf8g && format != pf24RGB) return;
  if (!mask.Allocate(Width(), Height(), bits)) return;
  for (int y = 0; y < Height(); ++y) {
    const std::uint8_t* src = Scanline(y);
    std::uint8_t* dst = mask.Scanline(y);
    if (format == pf24RGB) {
      for (int x = 0; x < Width(); ++x)
        dst[x] = std::uint8_t(platform::GreyOf(src[3 * x + 2], src[3 * x + 1], src[3 * x]) / 4);
    } else {
      std::memcpy(dst, src, std::size_t(std::min(RowSize(), mask.RowSize())));
    }
  }
  mask.allOpaque = allOpaque_;
}

// ---------------------------------------------------------------- fill

void ImageBuffer::Fill(std::uint32_t value) {
  if (IsEmpty()) return;
  FillRect(0, 0, Width() - 1, Height() - 1, value);
}

// Corners are inclusive and clipped to the picture: (-5, 0, 3, 0) fills columns 0 to 3 of row 0.
void ImageBuffer::FillRect(int x1, int y1, int x2, int y2, std::uint32_t value) {
  if (IsEmpty()) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Width() - 1);
  y2 = std::min(y2, Height() - 1);
  if (x1 > x2 || y1 > y2) return;

  const PixelFormatCode format = PixelFormat();
  // A system colour is resolved to a colour; any other value is used raw: as index for pf8p, as
  // grey level for pf8g and pf16g, as on or off for pf1g.
  const bool system = platform::IsSystemColor(value);
  const platform::ColorValue color = platform::ResolveColor(value);
  const int r = platform::RedOf(color), g = platform::GreenOf(color), b = platform::BlueOf(color);

  // One pixel's bytes; pf1g is handled bit by bit below.
  std::uint8_t pixel[8] = {};
  // 0 for pf1g, which is written bit by bit.
  int pixelBytes = BitCountOf(format) / 8;
  bool opaqueFill = false;
  switch (format) {
    case pf1g: opaqueFill = system ? color != 0 : value != 0; break;
    case pf8p:
      // A system colour names a colour, not an index: take the closest entry.
      pixel[0] = system ? std::uint8_t(NearestPaletteIndex(palette_, r, g, b)) : std::uint8_t(value);
      break;
    case pf8g:
      pixel[0] = system ? std::uint8_t(platform::GreyOf(r, g, b)) : std::uint8_t(value);
      opaqueFill = pixel[0] == 255;
      break;
    case pf16g: {
      // Multiplying by 257 spreads 0–255 over 0–65535: 255 gives 65535.
      const std::uint16_t v = system ? std::uint16_t(platform::GreyOf(r, g, b) * 257) : std::uint16_t(value);
      PutU16LE(pixel, v);
      opaqueFill = v == 0xFFFF;
      break;
    }
    case pf24RGB:
      pixel[0] = std::uint8_t(b);
      pixel[1] = std::uint8_t(g);
      pixel[2] = std::uint8_t(r);
      // Colour formats count as opaque only for white.
      opaqueFill = color == 0xFFFFFF;
      break;
    case pf32RGB:
      pixel[0] = std::uint8_t(b);
      pixel[1] = std::uint8_t(g);
      pixel[2] = std::uint8_t(r);
      pixel[3] = 255;
      opaqueFill = color == 0xFFFFFF;
      break;
    case pf32f: {
      const float grey = float(platform::GreyOf(r, g, b)) / 255.0f;
      std::memcpy(pixel, &grey, 4);
      opaqueFill = color == 0xFFFFFF;
      break;
    }
    case pfRGB48: {
      const std::uint16_t rgb[3] = {std::uint16_t(r * 257), std::uint16_t(g * 257), std::uint16_t(b * 257)};
      std::memcpy(pixel, rgb, 6);
      opaqueFill = color == 0xFFFFFF;
      break;
    }
    case pfCMYK:
    case pfCIELab: {
      // Converted by the same rules as whole pictures.
      ImageBuffer one(1, 1, pf24RGB);
      if (one.IsEmpty()) return;
      std::uint8_t* p = one.Scanline(0);
      p[0] = std::uint8_t(b);
      p[1] = std::uint8_t(g);
      p[2] = std::uint8_t(r);
      ImageBuffer converted;
      if (!ConvertImage(one, converted, format)) return;
      std::memcpy(pixel, converted.Scanline(0), std::size_t(pixelBytes));
      opaqueFill = color == 0xFFFFFF;
      break;
    }
    case pfNull: return;
  }

  for (int y = y1; y <= y2; ++y) {
    std::uint8_t* row = Scanline(y);
    if (format == pf1g) {
      for (int x = x1; x <= x2; ++x) {
        const std::uint8_t bit = std::uint8_t(0x80 >> (x & 7));
        if (opaqueFill)
          row[x >> 3] |= bit;
        else
          row[x >> 3] &= std::uint8_t(~bit);
      }
    } else if (pixelBytes == 1) {
      std::memset(row + x1, pixel[0], std::size_t(x2 - x1 + 1));
    } else {
      for (int x = x1; x <= x2; ++x) std::memcpy(row + std::int64_t(x) * pixelBytes, pixel, std::size_t(pixelBytes));
    }
  }
  // A fill of the whole picture sets the flag exactly; a partial one can only clear it.
  if (x1 == 0 && y1 == 0 && x2 == Width() - 1 && y2 == Height() - 1)
    allOpaque_ = opaqueFill;
  else if (!opaqueFill)
    allOpaque_ = false;
}

std::uint8_t ImageBuffer::Pixel8(int x, int y) const {
  // Only 8-bit formats; outside the picture or in another format it reads 0.
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || BitCount() != 8) return 0;
  return Scanline(y)[x];
}

void ImageBuffer::SetPixel8(int x, int y, std::uint8_t value) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height() || BitCount() != 8) return;
  Scanline(y)[x] = value;
  // Can clear the flag, never set it: CheckAllOpaque does that.
  if (value != 255) allOpaque_ = false;
}

// ---------------------------------------------------------------- companions

bool ImageMask::Allocate(int width, int height, int bitsPerPixel) {
  Free();
  // Rows are zero-filled; any prior contents go first, even when the new size is refused.
  if (width < 1 || height < 1 || (bitsPerPixel != 1 && bitsPerPixel != 8)) return false;
  const std::int64_t rowSize = RowSizeFor(width, bitsPerPixel);
  if (std::uint64_t(width) * std::uint64_t(height) > MaxPixels()) return false;
  data_.assign(std::size_t(rowSize) * std::size_t(height), 0);
  width_ = width;
  height_ = height;
  bitsPerPixel_ = bitsPerPixel;
  rowSize_ = rowSize;
  return true;
}

void ImageMask::Free() {
  data_.clear();
  data_.shrink_to_fit();
  width_ = height_ = bitsPerPixel_ = 0;
  rowSize_ = 0;
  left = top = kEmptyLow;
  right = bottom = 0;
  allOpaque = false;
}

std::uint8_t* DibBitmap::Scanline(int row) const {
  // Rows lie bottom-up, as in the single memory block.
  return data_.data() + std::size_t(height_ - 1 - row) * std::size_t(rowSize_);
}

BgrTriple DibBitmap::PaletteEntry(int index) const {
  // Only pf1g has a palette, of two entries.
  return format_ == pf1g && (index == 0 || index == 1) ? palette_[index] : BgrTriple{};
}

void DibBitmap::SetPaletteEntry(int index, BgrTriple color) {
  if (format_ == pf1g && (index == 0 || index == 1)) palette_[index] = color;
}

bool DibBitmap::Allocate(int width, int height, PixelFormatCode format) {
  data_.clear();
  width_ = height_ = 0;
  rowSize_ = 0;
  format_ = pfNull;
  // Only pf1g and pf24RGB, under the same limits as ImageBuffer but with default row alignment.
  if ((format != pf1g && format != pf24RGB) || !ImageBuffer::CanAllocate(width, height, format)) return false;
  rowSize_ = RowSizeFor(width, BitCountOf(format));
  data_.assign(std::size_t(rowSize_) * std::size_t(height), 0);
  width_ = width;
  height_ = height;
  format_ = format;
  return true;
}

void DibBitmap::Assign(const BaseImageBuffer& source) {
  if (&source == this || !Allocate(source.Width(), source.Height(), source.PixelFormat())) return;
  const std::int64_t bytes = std::min(rowSize_, source.RowSize());
  for (int y = 0; y < height_; ++y) std::memcpy(Scanline(y), source.Scanline(y), std::size_t(bytes));
  source.CopyPaletteTo(*this);
}

void DibBitmap::CopyPaletteTo(BaseImageBuffer& target) const {
  const int n = std::min(PaletteLength(), target.PaletteLength());
  for (int i = 0; i < n; ++i) target.SetPaletteEntry(i, palette_[i]);
}

bool WorkBitmap::Allocate(int width, int height, int bitsPerPixel) {
  data_.clear();
  width_ = height_ = bitsPerPixel_ = 0;
  rowSize_ = 0;
  // Any depth from 1 to 64 bits; rows are zero-filled.
  if (width < 1 || height < 1 || bitsPerPixel < 1 || bitsPerPixel > 64) return false;
  if (std::uint64_t(width) * std::uint64_t(height) > MaxPixels()) return false;
  rowSize_ = RowSizeFor(width, bitsPerPixel);
  data_.assign(std::size_t(rowSize_) * std::size_t(height), 0);
  width_ = width;
  height_ = height;
  bitsPerPixel_ = bitsPerPixel;
  return true;
}

}  // namespace lumastamp::image

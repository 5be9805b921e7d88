// The image buffer: allocation and row sizes, the three storage locations,
// copies, alpha channel and fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "image/image_buffer.h"
#include "test_pictures.h"

namespace lumastamp::image {
namespace {

using testing::AllRows;
using testing::FillPattern;
using testing::ForceFileStorage;
using testing::RowBytes;
using testing::SetRowBytes;

// ------------------------------------------------------------ allocation

struct RowSizeCase {
  // One expected row size in bytes, used both for an allocated buffer and for the free function
  // RowSizeFor. The alignment is counted in bits, as the cases show.
  int width;
  PixelFormatCode format;
  int alignment;
  std::int64_t rowSize;
};

class RowSizeTest : public ::testing::TestWithParam<RowSizeCase> {};

TEST_P(RowSizeTest, AllocatedRowsHaveTheAlignedSize) {
  const RowSizeCase& c = GetParam();
  ImageBuffer image;
  image.SetRowAlignment(c.alignment);
  // A height of 2 is enough here, because the test checks only the size of one row.
  ASSERT_TRUE(image.Allocate(c.width, 2, c.format));
  EXPECT_EQ(image.RowSize(), c.rowSize);
  // RowSizeFor must agree with what Allocate produced, so either one can be used to predict the
  // other.
  EXPECT_EQ(RowSizeFor(c.width, BitCountOf(c.format), c.alignment), c.rowSize);
}

// Every expected size is width times bit count, rounded up to a multiple of the alignment in bits.
// For example, 5 pixels of 24 bits make 120 bits, which round up to 128 bits (16 bytes) at
// alignment 32. At alignment 8 they stay 120 bits (15 bytes). Likewise, 33 one-bit pixels round up
// to 64 bits (8 bytes).
INSTANTIATE_TEST_SUITE_P(Formats, RowSizeTest,
                         ::testing::Values(RowSizeCase{1, pf1g, 32, 4}, RowSizeCase{33, pf1g, 32, 8},
                                           RowSizeCase{32, pf1g, 32, 4}, RowSizeCase{5, pf24RGB, 32, 16},
                                           RowSizeCase{3, pf16g, 32, 8}, RowSizeCase{1, pfRGB48, 32, 8},
                                           RowSizeCase{5, pf24RGB, 8, 15}, RowSizeCase{9, pf1g, 8, 2},
                                           RowSizeCase{3, pf8g, 16, 4}));

// With the alignment left out, 0x7FFFFFFF x 48 bits is 12884901882 bytes. Rounded up to a 4-byte
// boundary, that gives 12884901884, which a 32-bit result could not hold.
TEST(ImageBufferAllocate, RowSizeOfAHugeWidthIsComputedIn64Bits) {
  // 2^31 - 1 pixels of 48 bits: more than 2^32 bytes per row.
  EXPECT_EQ(RowSizeFor(0x7FFFFFFF, 48), 12884901884LL);
}

TEST(ImageBufferAllocate, RefusesRowsLongerThan2To31Minus1Bytes) {
  // 715827882 x 3 bytes rounds up to 2^31: one byte too many. The width
  // below fits exactly (2147483644 bytes); this needs about 2 GiB of memory
  // plus temporary space to count as possible.
  EXPECT_TRUE(ImageBuffer::CanAllocate(715827881, 1, pf24RGB));
  // CanAllocate is static, so the limit can be checked before any buffer exists.
  EXPECT_FALSE(ImageBuffer::CanAllocate(715827882, 1, pf24RGB));

  // The buffer starts out allocated, so the test shows that a refused Allocate also throws away
  // the old picture, rather than keeping it.
  ImageBuffer image(2, 2, pf24RGB);
  EXPECT_FALSE(image.Allocate(715827882, 1, pf24RGB));
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Height(), 0);
}

struct BadSize {
  int width, height;
  PixelFormatCode format;
};

class AllocateRefusesTest : public ::testing::TestWithParam<BadSize> {};

// Each refused size must leave the buffer empty, with zero dimensions and no alpha channel, even
// though it held a 4 x 4 picture with alpha beforehand.
TEST_P(AllocateRefusesTest, FailsAndLeavesAnEmptyBuffer) {
  const BadSize& c = GetParam();
  ImageBuffer image(4, 4, pf24RGB);
  // Calling AlphaChannel creates the channel. This lets the test show that the failed Allocate
  // removes it.
  image.AlphaChannel();
  EXPECT_FALSE(image.Allocate(c.width, c.height, c.format));
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Height(), 0);
  EXPECT_TRUE(image.IsEmpty());
  EXPECT_FALSE(image.HasAlphaChannel());
}

// The refused cases are a zero width, a zero height, a negative width, and the pfNull format.
INSTANTIATE_TEST_SUITE_P(Sizes, AllocateRefusesTest,
                         ::testing::Values(BadSize{0, 10, pf24RGB}, BadSize{10, 0, pf24RGB}, BadSize{-3, 5, pf8g},
                                           BadSize{5, 5, pfNull}));

// Allocating again with an unchanged size and format keeps both the pixels and the alpha channel.
TEST(ImageBufferAllocate, SameSizeAndFormatKeepPixelsAndAlpha) {
  ImageBuffer image(3, 2, pf8g);
  image.Fill(77);
  image.AlphaChannel().SetPixel8(1, 1, 9);
  ASSERT_TRUE(image.Allocate(3, 2, pf8g));
  EXPECT_EQ(image.Pixel8(2, 1), 77);
  ASSERT_TRUE(image.HasAlphaChannel());
  EXPECT_EQ(image.AlphaChannel().Pixel8(1, 1), 9);

  // After MarkForReallocation, the same Allocate call starts over, and the alpha channel is gone.
  image.MarkForReallocation();
  ASSERT_TRUE(image.Allocate(3, 2, pf8g));
  EXPECT_FALSE(image.HasAlphaChannel());
}

// Only the paletted format gets a palette, and it has 256 entries.
TEST(ImageBufferAllocate, PalettedPicturesGet256Entries) {
  ImageBuffer paletted(2, 2, pf8p);
  ImageBuffer grey(2, 2, pf8g);
  EXPECT_EQ(paletted.PaletteLength(), 256);
  EXPECT_EQ(grey.PaletteLength(), 0);

  paletted.SetPaletteEntry(255, {1, 2, 3});
  // Index 256 is one past the last entry, so this write must leave the palette unchanged.
  paletted.SetPaletteEntry(256, {9, 9, 9});  // outside: ignored
  EXPECT_EQ(paletted.PaletteEntry(255), (BgrTriple{1, 2, 3}));
  // Reading outside the palette gives a default-constructed BgrTriple instead of failing.
  EXPECT_EQ(paletted.PaletteEntry(-1), BgrTriple{});
}

// ------------------------------------------------------------ storage locations

TEST(ImageBufferStorage, SmallPicturesLiveInMemoryAndForcedOnesInAFile) {
  // An 8 x 8 picture is small enough that its buffer is placed in memory.
  ImageBuffer small(8, 8, pf24RGB);
  EXPECT_EQ(small.Location(), locMemory);

  // The guard is created before `filed`, so that buffer's constructor sees the forcing.
  ForceFileStorage force;
  ImageBuffer filed(8, 8, pf24RGB);
  EXPECT_EQ(filed.Location(), locFile);
}

// Rows read through Scanline must be identical whether the picture sits in memory, in a file, or
// in a platform bitmap, and after moving between these locations.
TEST(ImageBufferStorage, EveryLocationGivesTheSamePixelsThroughScanline) {
  ImageBuffer memory(37, 9, pf24RGB);
  ASSERT_EQ(memory.Location(), locMemory);
  FillPattern(memory);
  const auto expected = AllRows(memory);

  ImageBuffer filed;
  {
    // The forcing is confined to this block, so only the Assign runs under it. The moves further
    // down happen after the guard is gone.
    ForceFileStorage force;
    filed.Assign(memory);
  }
  ASSERT_EQ(filed.Location(), locFile);
  EXPECT_EQ(AllRows(filed), expected);

  ImageBuffer bitmap;
  // Assign starts `bitmap` somewhere else. The PlatformBitmap call below is what moves it to
  // locPlatformBitmap, as the following assertion checks.
  bitmap.Assign(memory);
  ASSERT_NE(bitmap.PlatformBitmap(), nullptr);
  ASSERT_EQ(bitmap.Location(), locPlatformBitmap);
  EXPECT_EQ(AllRows(bitmap), expected);

  // And back again, through every pair of moves.
  ASSERT_TRUE(bitmap.SetLocation(locFile));
  // This moves the picture from the platform bitmap to the file. The next move goes from the file
  // back to memory.
  EXPECT_EQ(AllRows(bitmap), expected);
  ASSERT_TRUE(filed.SetLocation(locMemory));
  EXPECT_EQ(filed.Location(), locMemory);
  EXPECT_EQ(AllRows(filed), expected);
}

TEST(ImageBufferStorage, MovingKeepsPaletteAndAlphaChannel) {
  // A paletted picture with alpha is moved to a platform bitmap. Palette entry 7, the filled index
  // and the one alpha value set here must all survive the move.
  ImageBuffer image(5, 3, pf8p);
  image.SetPaletteEntry(7, {10, 20, 30});
  image.Fill(7);
  image.AlphaChannel().SetPixel8(4, 2, 66);

  ASSERT_NE(image.PlatformBitmap(), nullptr);
  EXPECT_EQ(image.PaletteEntry(7), (BgrTriple{10, 20, 30}));
  EXPECT_EQ(image.Pixel8(4, 2), 7);
  ASSERT_TRUE(image.HasAlphaChannel());
  // A platform bitmap keeps its alpha channel in memory.
  EXPECT_EQ(image.AlphaChannel().Location(), locMemory);
  EXPECT_EQ(image.AlphaChannel().Pixel8(4, 2), 66);
}

class PlatformBitmapRefusesTest : public ::testing::TestWithParam<PixelFormatCode> {};

// When a platform bitmap is refused, PlatformBitmap returns null, an error names the format, and
// format, location and pixels stay exactly as they were.
TEST_P(PlatformBitmapRefusesTest, NamesTheFormatAndLeavesThePictureAlone) {
  const PixelFormatCode format = GetParam();
  ImageBuffer image(3, 2, format);
  FillPattern(image);
  const auto before = AllRows(image);

  EXPECT_EQ(image.PlatformBitmap(), nullptr);
  // The error text begins with PixelFormatName of the refused format, so each of the four cases
  // gives a different message.
  EXPECT_EQ(image.AllocationError(),
            std::string(PixelFormatName(format)) + " pixel format not allowed when Location=locPlatformBitmap");
  EXPECT_EQ(image.PixelFormat(), format);
  EXPECT_NE(image.Location(), locPlatformBitmap);
  EXPECT_EQ(AllRows(image), before);
}

// The test expects none of these four formats to be allowed in a platform bitmap.
INSTANTIATE_TEST_SUITE_P(Formats, PlatformBitmapRefusesTest, ::testing::Values(pf32f, pfCMYK, pfRGB48, pfCIELab));

// Each 16-bit pixel is stored low byte first: 0x1234 and 0xABFF. Converting to pf8g keeps only the
// high byte of each, giving 0x12 and 0xAB.
TEST(ImageBufferStorage, PlatformBitmapStoresSixteenBitGreyAsEightBit) {
  ImageBuffer image(2, 1, pf16g);
  SetRowBytes(image, 0, {0x34, 0x12, 0xFF, 0xAB});
  ASSERT_NE(image.PlatformBitmap(), nullptr);
  EXPECT_EQ(image.PixelFormat(), pf8g);
  EXPECT_EQ(RowBytes(image, 0), (std::vector<std::uint8_t>{0x12, 0xAB}));
}

// ------------------------------------------------------------ copies

TEST(ImageBufferCopy, AssignWithoutAlphaRemovesTheTargetsAlpha) {
  ImageBuffer source(4, 3, pf24RGB);
  FillPattern(source);
  ImageBuffer target(2, 2, pf8g);
  target.AlphaChannel();

  target.Assign(source);
  EXPECT_FALSE(target.HasAlphaChannel());
  EXPECT_EQ(target.PixelFormat(), pf24RGB);
  EXPECT_EQ(AllRows(target), AllRows(source));
}

TEST(ImageBufferCopy, AssignCopiesAlphaAndDitherMethod) {
  ImageBuffer source(4, 3, pf8p);
  source.SetPaletteEntry(3, {1, 2, 3});
  source.Fill(3);
  // Setting dither method 0 checks that Assign copies the value itself and that the target does
  // not end up with its own default.
  source.SetDitherMethod(0);
  source.AlphaChannel().SetPixel8(2, 1, 40);

  ImageBuffer target;
  target.Assign(source);
  EXPECT_EQ(target.PaletteEntry(3), (BgrTriple{1, 2, 3}));
  EXPECT_EQ(target.Pixel8(3, 2), 3);
  EXPECT_EQ(target.DitherMethod(), 0);
  ASSERT_TRUE(target.HasAlphaChannel());
  EXPECT_TRUE(target.AlphaChannel().IsAlpha());
  EXPECT_EQ(target.AlphaChannel().Pixel8(2, 1), 40);
  // Pixels never written in the source's alpha channel keep the opaque value 255 it was created
  // with, and the copy keeps that value too.
  EXPECT_EQ(target.AlphaChannel().Pixel8(0, 0), 255);
}

// AssignImage takes pixels and format from the source but leaves the target's alpha channel alone.
// So the source's all-zero alpha is not copied, and the target keeps 123 at (1, 1) and 255
// elsewhere.
TEST(ImageBufferCopy, AssignImageKeepsTheTargetsOwnAlpha) {
  ImageBuffer source(3, 3, pf8g);
  source.Fill(50);
  source.AlphaChannel().Fill(0);
  ImageBuffer target(3, 3, pf24RGB);
  target.AlphaChannel().SetPixel8(1, 1, 123);

  target.AssignImage(source);
  EXPECT_EQ(target.PixelFormat(), pf8g);
  EXPECT_EQ(target.Pixel8(2, 2), 50);
  EXPECT_EQ(target.AlphaChannel().Pixel8(1, 1), 123);
  EXPECT_EQ(target.AlphaChannel().Pixel8(0, 0), 255);
}

// MoveTo hands over size, format, palette, pixels and alpha channel. The source ends up empty and
// has no alpha channel left.
TEST(ImageBufferCopy, MoveToHandsEverythingOverAndEmptiesTheSource) {
  ImageBuffer source(6, 4, pf8p);
  source.SetPaletteEntry(9, {4, 5, 6});
  source.Fill(9);
  source.AlphaChannel().SetPixel8(5, 3, 1);

  ImageBuffer target(2, 2, pf24RGB);
  source.MoveTo(target);
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_FALSE(source.HasAlphaChannel());
  EXPECT_EQ(target.Width(), 6);
  EXPECT_EQ(target.PixelFormat(), pf8p);
  EXPECT_EQ(target.PaletteEntry(9), (BgrTriple{4, 5, 6}));
  EXPECT_EQ(target.Pixel8(5, 3), 9);
  EXPECT_EQ(target.AlphaChannel().Pixel8(5, 3), 1);
}

// SetSize shrinks the width from 4 to 2 and grows the height from 3 to 5. The first three rows
// must begin with the old rows' bytes, and the alpha channel takes the new size while keeping (1,
// 2).
TEST(ImageBufferCopy, ResizingKeepsTheTopLeftAndResizesAlpha) {
  ImageBuffer image(4, 3, pf24RGB);
  FillPattern(image);
  const auto before = AllRows(image);
  image.AlphaChannel().SetPixel8(1, 2, 5);

  image.SetSize(2, 5);
  ASSERT_EQ(image.Width(), 2);
  ASSERT_EQ(image.Height(), 5);
  for (int y = 0; y < 3; ++y) {
    const auto row = RowBytes(image, y);
    // The new row is shorter than the old one, so only as many bytes as the new row holds are
    // compared against the start of the old row. Rows 3 and 4 are new and are not checked.
    EXPECT_TRUE(std::equal(row.begin(), row.end(), before[std::size_t(y)].begin())) << "row " << y;
  }
  ASSERT_TRUE(image.HasAlphaChannel());
  EXPECT_EQ(image.AlphaChannel().Width(), 2);
  EXPECT_EQ(image.AlphaChannel().Height(), 5);
  EXPECT_EQ(image.AlphaChannel().Pixel8(1, 2), 5);
}

// ------------------------------------------------------------ alpha channel

TEST(ImageBufferAlpha, IsCreatedOpaqueOnFirstUse) {
  // The alpha channel does not exist until the first AlphaChannel call, which creates an 8-bit
  // grey channel the size of the picture, with every value 255.
  ImageBuffer image(3, 2, pf24RGB);
  EXPECT_FALSE(image.HasAlphaChannel());
  ImageBuffer& alpha = image.AlphaChannel();
  EXPECT_TRUE(alpha.IsAlpha());
  EXPECT_TRUE(alpha.AllOpaque());
  EXPECT_EQ(alpha.PixelFormat(), pf8g);
  EXPECT_EQ(alpha.Width(), 3);
  EXPECT_EQ(alpha.Pixel8(2, 1), 255);

  alpha.SetPixel8(0, 0, 254);
  // A single value below 255 is enough to make AllOpaque report false.
  EXPECT_FALSE(alpha.AllOpaque());
  alpha.SetPixel8(0, 0, 255);
  // CheckAllOpaque rescans the channel, so restoring 255 is recognised as opaque again.
  EXPECT_TRUE(alpha.CheckAllOpaque());
}

TEST(ImageBufferAlpha, RemoveWithBlendOnBlack) {
  ImageBuffer image(2, 1, pf24RGB);
  image.Fill(0xFFFFFF);
  ImageBuffer& alpha = image.AlphaChannel();
  alpha.SetPixel8(0, 0, 255);
  alpha.SetPixel8(1, 0, 0);

  image.RemoveAlphaChannel(true, 0x000000);
  EXPECT_FALSE(image.HasAlphaChannel());
  // 255 x (255 x 1024) >> 18 = 254: full opacity does not quite reach white.
  EXPECT_EQ(RowBytes(image, 0), (std::vector<std::uint8_t>{254, 254, 254, 0, 0, 0}));
}

TEST(ImageBufferAlpha, RemoveWithBlendOnAColouredBackground) {
  ImageBuffer image(1, 1, pf24RGB);
  image.Fill(0xFFFFFF);
  image.AlphaChannel().SetPixel8(0, 0, 128);
  // Background red 100, green 0, blue 200; white over it at half opacity:
  // 100 + 155 x 128 / 256 = 177 (77.5 truncated), 0 + 127, 200 + 27.
  image.RemoveAlphaChannel(true, platform::MakeColor(100, 0, 200));
  // The row holds blue first. So 227 is blue (200 + 55 x 128 / 256 = 227.5, truncated), then
  // green, then red.
  EXPECT_EQ(RowBytes(image, 0), (std::vector<std::uint8_t>{227, 127, 177}));
}

// Without blending, removing the alpha channel leaves every pixel as it was, even where alpha was
// 0.
TEST(ImageBufferAlpha, RemoveWithoutBlendLeavesPixels) {
  ImageBuffer image(1, 1, pf24RGB);
  image.Fill(0x102030);
  image.AlphaChannel().SetPixel8(0, 0, 0);
  image.RemoveAlphaChannel(false);
  EXPECT_FALSE(image.HasAlphaChannel());
  EXPECT_EQ(RowBytes(image, 0), (std::vector<std::uint8_t>{0x10, 0x20, 0x30}));
}

// The pattern is run once for a 1-bit mask and once for an 8-bit mask. Each gets an 11-pixel row,
// turned into an alpha channel and back again.
TEST(ImageBufferAlpha, MasksRoundTrip) {
  for (const int bits : {1, 8}) {
    SCOPED_TRACE(bits);
    ImageMask mask;
    ASSERT_TRUE(mask.Allocate(11, 3, bits));
    for (int y = 0; y < 3; ++y)
      for (std::int64_t i = 0; i < mask.RowSize(); ++i) mask.Scanline(y)[i] = std::uint8_t(y * 40 + i * 3 + 1);
    // Only the bits that belong to pixels survive the trip.
    for (int y = 0; y < 3; ++y) {
      std::uint8_t* row = mask.Scanline(y);
      if (bits == 1) {
        // Eleven 1-bit pixels fill byte 0 and the top three bits of byte 1. The remaining bits of
        // byte 1 and bytes 2 and 3 lie outside the picture, so they are cleared.
        row[1] &= 0xE0;
        row[2] = row[3] = 0;
      } else {
        // At 8 bits, bytes 0 to 10 hold the eleven pixels, and byte 11 is the only one beyond
        // them.
        row[11] = 0;
      }
    }
    // The flag is set by hand, even though the bytes are not all opaque. The test checks that
    // AlphaFromMask and MaskFromAlpha carry the flag over rather than recompute it.
    mask.allOpaque = true;

    ImageBuffer image(11, 3, pf24RGB);
    ImageBuffer& alpha = image.AlphaChannel();
    alpha.AlphaFromMask(&mask);
    // The alpha channel takes its format from the mask's bit depth.
    EXPECT_EQ(alpha.PixelFormat(), bits == 1 ? pf1g : pf8g);
    EXPECT_TRUE(alpha.AllOpaque());

    ImageMask back;
    alpha.MaskFromAlpha(back);
    ASSERT_EQ(back.BitsPerPixel(), bits);
    EXPECT_TRUE(back.allOpaque);
    for (int y = 0; y < 3; ++y)
      EXPECT_EQ(0, std::memcmp(back.Scanline(y), mask.Scanline(y), std::size_t(mask.RowSize()))) << "row " << y;
  }
}

// For a picture without a separate alpha channel, MaskFromAlpha gives an 8-bit mask from each
// pixel's grey value divided by four. For the grey value 163, that is 40.
TEST(ImageBufferAlpha, MaskFromColourPictureIsGreyDivFour) {
  ImageBuffer picture(1, 1, pf24RGB);
  SetRowBytes(picture, 0, {10, 200, 100});  // grey (2100 + 14200 + 80) div 100 = 163
  ImageMask mask;
  picture.MaskFromAlpha(mask);
  ASSERT_EQ(mask.BitsPerPixel(), 8);
  EXPECT_EQ(mask.Scanline(0)[0], 163 / 4);
}

// ------------------------------------------------------------ fills

TEST(ImageBufferFill, SystemColourButtonFace) {
  ImageBuffer colour(3, 2, pf24RGB);
  colour.Fill(platform::kColorButtonFace);
  EXPECT_EQ(RowBytes(colour, 1), (std::vector<std::uint8_t>(9, 240)));

  ImageBuffer grey(3, 2, pf8g);
  grey.Fill(platform::kColorButtonFace);
  EXPECT_EQ(RowBytes(grey, 1), (std::vector<std::uint8_t>(3, 240)));

  ImageBuffer paletted(3, 2, pf8p);
  paletted.SetPaletteEntry(1, {230, 230, 230});
  paletted.SetPaletteEntry(2, {250, 250, 250});
  paletted.SetPaletteEntry(3, {239, 240, 241});
  paletted.SetPaletteEntry(4, {255, 255, 255});
  // The paletted fill picks the index nearest the colour. Among the entries set here, entry 3
  // (239, 240, 241) lies closest to 240 in every channel.
  paletted.Fill(platform::kColorButtonFace);
  EXPECT_EQ(RowBytes(paletted, 1), (std::vector<std::uint8_t>(3, 3)));
}

// One fill value per format, with the bytes each pixel should hold and whether the filled picture
// counts as opaque.
struct FillCase {
  PixelFormatCode format;
  std::uint32_t value;
  std::vector<std::uint8_t> firstPixel;
  bool allOpaque;
};

class FillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTest, EveryPixelGetsTheValue) {
  const FillCase& c = GetParam();
  ImageBuffer image(3, 2, c.format);
  image.Fill(c.value);
  const std::size_t pixelBytes = c.firstPixel.size();
  for (int y = 0; y < 2; ++y) {
    const auto row = RowBytes(image, y);
    // The loop stops before a partial pixel, so the padding bytes at the end of a row are never
    // compared.
    for (std::size_t x = 0; x + pixelBytes <= row.size(); x += pixelBytes)
      EXPECT_EQ(std::vector<std::uint8_t>(row.begin() + std::ptrdiff_t(x), row.begin() + std::ptrdiff_t(x + pixelBytes)),
                c.firstPixel);
  }
  EXPECT_EQ(image.AllOpaque(), c.allOpaque);
}

// 16-bit grey is stored low byte first. In 24-bit the value 0x00332211 gives 0x33 first, while in
// 48-bit each byte is repeated to fill 16 bits and 0x11 comes first. Only the all-ones value of
// each format counts as opaque.
INSTANTIATE_TEST_SUITE_P(
    Formats, FillTest,
    ::testing::Values(FillCase{pf8g, 255, {255}, true}, FillCase{pf8g, 254, {254}, false},
                      FillCase{pf16g, 0x1234, {0x34, 0x12}, false}, FillCase{pf16g, 0xFFFF, {0xFF, 0xFF}, true},
                      FillCase{pf24RGB, 0x00332211, {0x33, 0x22, 0x11}, false},
                      FillCase{pf24RGB, 0x00FFFFFF, {255, 255, 255}, true},
                      FillCase{pfRGB48, 0x00332211, {0x11, 0x11, 0x22, 0x22, 0x33, 0x33}, false}));

// Any nonzero value sets every bit and zero clears every bit. With 11 pixels, that covers byte 0
// and the top three bits of byte 1.
TEST(ImageBufferFill, OneBitPicturesGetAllOnesOrAllZeros) {
  ImageBuffer image(11, 2, pf1g);
  image.Fill(5);
  const auto row = RowBytes(image, 1);
  EXPECT_EQ(row[0], 0xFF);
  EXPECT_EQ(row[1] & 0xE0, 0xE0);
  image.Fill(0);
  EXPECT_EQ(RowBytes(image, 0)[0], 0);
  EXPECT_EQ(RowBytes(image, 0)[1] & 0xE0, 0);
}

// The corners are inclusive: columns 1 to 9 on row 1. The columns are clipped at the right edge,
// so only columns 1 to 3 change.
TEST(ImageBufferFill, FillRectIsInclusiveAndClipped) {
  ImageBuffer image(4, 3, pf8g);
  image.Fill(0);
  image.FillRect(1, 1, 9, 1, 200);
  EXPECT_EQ(RowBytes(image, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(RowBytes(image, 1), (std::vector<std::uint8_t>{0, 200, 200, 200}));
  EXPECT_EQ(RowBytes(image, 2), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// ------------------------------------------------------------ growing in place

// One pixel's bits as a number, whatever the format.
std::uint64_t PixelBits(const ImageBuffer& image, int x, int y) {
  // Below 8 bits, a single bit is read, taking the leftmost pixel from the top bit of its byte.
  // Wider pixels read their bytes in storage order, which gives a number for comparison only, not
  // the format's own value.
  const std::uint8_t* row = image.Scanline(y);
  const int bits = image.BitCount();
  if (bits < 8) return (row[x >> 3] >> (7 - (x & 7))) & 1;
  std::uint64_t value = 0;
  for (int i = 0; i < bits / 8; ++i) value = value << 8 | row[std::size_t(x) * std::size_t(bits / 8) + std::size_t(i)];
  return value;
}

// A picture with a palette and an alpha channel whose every byte depends
// on its position, so a misplaced row or column shows.
void Patterned(ImageBuffer& image, int w, int h, PixelFormatCode format, int rowAlignment) {
  // The alignment has to be set before Allocate for it to apply to the rows.
  image.SetRowAlignment(rowAlignment);
  ASSERT_TRUE(image.Allocate(w, h, format));
  FillPattern(image);
  // PaletteLength is 0 for formats without a palette, so the loop runs only for pf8p.
  for (int i = 0; i < image.PaletteLength(); ++i)
    image.SetPaletteEntry(i, {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 3)});
  ImageBuffer& alpha = image.AlphaChannel();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) alpha.Scanline(y)[x] = std::uint8_t(x * 19 + y * 5);
}

// The picture starts at oldWidth x oldHeight, grows to width x height, and has its old top-left
// corner moved to (left, top). The fill value is given to the new border.
struct GrowCase {
  PixelFormatCode format;
  int rowAlignment;
  int oldWidth, oldHeight, width, height, left, top;
  std::uint32_t fill;
};

class GrowInPlaceTest : public ::testing::TestWithParam<GrowCase> {};

// Every pixel is the old picture's, moved to (left, top), or what a fill of
// a whole fresh canvas gives it; the alpha channel likewise.
TEST_P(GrowInPlaceTest, MovesTheOldPixelsAndFillsOnlyTheBorder) {
  const GrowCase& c = GetParam();
  ImageBuffer image, before;
  Patterned(image, c.oldWidth, c.oldHeight, c.format, c.rowAlignment);
  // The second picture, patterned the same way, is never grown. It is the reference for every old
  // pixel and alpha value.
  Patterned(before, c.oldWidth, c.oldHeight, c.format, c.rowAlignment);
  ImageBuffer filled(c.width, c.height, c.format);
  // `filled` takes over the same palette, so a paletted fill resolves to the same index as in the
  // grown picture.
  image.CopyPaletteTo(filled);
  filled.Fill(c.fill);

  ASSERT_TRUE(image.CanGrowInPlace(c.width, c.height));
  ASSERT_TRUE(image.GrowInPlace(c.width, c.height, c.left, c.top, c.fill, 77)) << image.AllocationError();
  ASSERT_EQ(image.Width(), c.width);
  ASSERT_EQ(image.Height(), c.height);
  // The row size has to be recomputed for the new width, and the picture has to stay in memory.
  EXPECT_EQ(image.RowSize(), RowSizeFor(c.width, image.BitCount(), c.rowAlignment));
  EXPECT_EQ(image.Location(), locMemory);
  ASSERT_EQ(image.AlphaChannel().Width(), c.width);
  ASSERT_EQ(image.AlphaChannel().Height(), c.height);
  for (int i = 0; i < image.PaletteLength(); ++i) ASSERT_EQ(image.PaletteEntry(i), before.PaletteEntry(i));
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const int ox = x - c.left, oy = y - c.top;
      const bool old = ox >= 0 && ox < c.oldWidth && oy >= 0 && oy < c.oldHeight;
      ASSERT_EQ(PixelBits(image, x, y), old ? PixelBits(before, ox, oy) : PixelBits(filled, x, y))
          << "at " << x << "," << y;
      // Old positions keep their alpha value, and every new position gets the 77 passed to
      // GrowInPlace.
      ASSERT_EQ(image.AlphaChannel().Scanline(y)[x], old ? before.AlphaChannel().Scanline(oy)[ox] : 77)
          << "alpha at " << x << "," << y;
    }
}

// In the first case, 13 one-bit pixels moved to column 5 cover columns 5 to 17, so every old byte
// is split over two new bytes. In the second, a shift of 8 moves whole bytes.
INSTANTIATE_TEST_SUITE_P(
    Formats, GrowInPlaceTest,
    ::testing::Values(
        GrowCase{pf1g, 32, 13, 11, 29, 23, 5, 3, platform::kColorButtonFace},  // bits shifted across bytes
        GrowCase{pf1g, 8, 16, 4, 24, 6, 8, 1, 0},                              // whole bytes
        GrowCase{pf1g, 32, 9, 3, 10, 3, 1, 0, 1},                              // width only, one more byte
        GrowCase{pf8p, 32, 13, 11, 15, 11, 1, 0, platform::kColorButtonFace},  // same row size
        GrowCase{pf8g, 8, 7, 5, 8, 9, 0, 4, 0x10},                             // odd rows, no padding
        GrowCase{pf16g, 32, 7, 5, 11, 7, 2, 1, 0x1234},
        GrowCase{pf24RGB, 32, 13, 11, 173, 171, 80, 80, platform::kColorButtonFace},
        GrowCase{pf24RGB, 8, 1, 1, 3, 2, 1, 1, 0x00336699},
        GrowCase{pf24RGB, 32, 700, 500, 860, 660, 80, 80, platform::kColorButtonFace},
        GrowCase{pf24RGB, 32, 1900, 1500, 2060, 1660, 80, 80, platform::kColorButtonFace},  // pages of its own
        GrowCase{pf32RGB, 32, 5, 5, 5, 9, 0, 4, 0x00FFFFFF},                             // height only
        GrowCase{pfRGB48, 32, 3, 2, 4, 2, 1, 0, 0x00112233}));

// gGrowthCalls counts the calls to the growth check. The call whose number equals gRefusedCall is
// refused, and 0 never matches, since the count is at least 1 after incrementing.
int gGrowthCalls = 0, gRefusedCall = 0;

// Refuses growth number gRefusedCall.
bool RefuseOneGrowth(std::uint64_t) { return ++gGrowthCalls != gRefusedCall; }

class RefusedGrowth : public ::testing::Test {
 protected:
  // The hook is installed for each test and removed afterwards, so other tests grow without
  // refusals.
  void SetUp() override { ImageBuffer::SetGrowthCheckForTesting(RefuseOneGrowth); }
  void TearDown() override { ImageBuffer::SetGrowthCheckForTesting(nullptr); }
};

// The picture's own block refused, or the alpha channel's after the
// picture's grew: either way the picture is as it was and says why. Small
// pictures live on the heap, large ones in pages of their own.
TEST_F(RefusedGrowth, LeavesThePictureIntactAndSaysWhy) {
  for (const auto& [w, h] : {std::pair{41, 30}, std::pair{1900, 1500}})
    for (const int refused : {1, 2}) {
      ImageBuffer image;
      Patterned(image, w, h, pf24RGB, 32);
      const auto rows = AllRows(image);
      const auto alphaRows = AllRows(image.AlphaChannel());
      // Both counters are reset for every attempt, so call 1 or call 2 of this particular
      // GrowInPlace is the one refused.
      gGrowthCalls = 0;
      gRefusedCall = refused;
      EXPECT_FALSE(image.GrowInPlace(w + 160, h + 160, 80, 80, 0, 255)) << w << " x " << h << " call " << refused;
      EXPECT_NE(image.AllocationError().find("not enough memory"), std::string::npos) << image.AllocationError();
      ASSERT_EQ(image.Width(), w);
      ASSERT_EQ(image.Height(), h);
      EXPECT_TRUE(AllRows(image) == rows);
      EXPECT_TRUE(AllRows(image.AlphaChannel()) == alphaRows);
      // Nothing is left half done: the next attempt succeeds.
      gRefusedCall = 0;
      ASSERT_TRUE(image.GrowInPlace(w + 160, h + 160, 80, 80, 0, 255));
      // The fill is 0, so the expected row is zeros with the last old row copied in 80 pixels (240
      // bytes) from the left.
      std::vector<std::uint8_t> lastOldRow(std::size_t(w + 160) * 3, 0);
      std::copy(rows.back().begin(), rows.back().end(), lastOldRow.begin() + 80 * 3);
      EXPECT_EQ(RowBytes(image, 80 + h - 1), lastOldRow);
      EXPECT_EQ(image.AlphaChannel().Pixel8(80 + w - 1, 80 + h - 1), alphaRows.back()[std::size_t(w - 1)]);
    }
}

TEST(ImageBufferGrowth, OnlyOneMemoryBlockThatDoesNotShrinkGrowsInPlace) {
  ImageBuffer image(8, 6, pf24RGB);
  // A height of 10 is larger, but a width of 7 would shrink the picture, so growing in place is
  // not possible.
  EXPECT_FALSE(image.CanGrowInPlace(7, 10));
  EXPECT_FALSE(image.GrowInPlace(9, 6, 2, 0, 0, 255)) << "the old picture would stick out on the right";
  EXPECT_EQ(image.Width(), 8);
  {
    ForceFileStorage file;
    ImageBuffer inFile(8, 6, pf24RGB);
    ASSERT_EQ(inFile.Location(), locFile);
    // A picture kept in a file cannot grow in place, and the refused attempt sets an error and
    // keeps the width.
    EXPECT_FALSE(inFile.CanGrowInPlace(10, 10));
    EXPECT_FALSE(inFile.GrowInPlace(10, 10, 1, 1, 0, 255));
    EXPECT_FALSE(inFile.AllocationError().empty());
    EXPECT_EQ(inFile.Width(), 8);
  }
}

}  // namespace
}  // namespace lumastamp::image

// A picture cleared before a reader writes it must come out zero however
// its storage was got: heap blocks reused from earlier pictures hold old
// bytes; fresh pages and temporary files need no writing.
TEST(ImageBufferZeroPixels, EveryStorageComesOutZero) {
  // The threshold decides whether a picture goes to a temporary file. The value 1000 is small
  // enough to send the 300 x 200 picture there.
  const struct {
    const char* name;
    int width, height;
    std::uint64_t fileThreshold;  // 0: the default
  } cases[] = {
      {"heap block", 100, 60, 0},
      {"pages of its own", 3000, 1000, 0},
      {"temporary file", 300, 200, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The override has to be set before the picture is constructed, because that is when its
    // storage is chosen.
    lumastamp::image::ImageBuffer::SetMinFileSizeOverride(c.fileThreshold);
    lumastamp::image::ImageBuffer picture(c.width, c.height, lumastamp::image::pf24RGB);
    // Every byte is overwritten, padding included, so ZeroPixels has something to clear in each
    // kind of storage.
    for (int y = 0; y < picture.Height(); ++y) std::memset(picture.Scanline(y), 0xA5, std::size_t(picture.RowSize()));
    EXPECT_FALSE(picture.IsPristine()) << "rows were handed out";
    picture.ZeroPixels();
    bool zero = true;
    for (int y = 0; y < picture.Height(); ++y) {
      const std::uint8_t* row = picture.Scanline(y);
      zero = zero && std::all_of(row, row + picture.RowSize(), [](std::uint8_t b) { return b == 0; });
    }
    EXPECT_TRUE(zero);
    // A second allocation of another size starts afresh.
    ASSERT_TRUE(picture.Allocate(c.width + 1, c.height, lumastamp::image::pf24RGB));
    picture.ZeroPixels();
    const std::uint8_t* row = picture.Scanline(c.height / 2);
    EXPECT_TRUE(std::all_of(row, row + picture.RowSize(), [](std::uint8_t b) { return b == 0; }));
  }
  // This restores the default threshold for the tests that follow.
  lumastamp::image::ImageBuffer::SetMinFileSizeOverride(0);
}

TEST(ImageBufferZeroPixels, FreshPagesAreLeftUntouched) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer, large pictures stay on the checked heap, so they never start out
  // pristine.
  GTEST_SKIP() << "large pictures stay on the checked heap under AddressSanitizer";
#endif
  lumastamp::image::ImageBuffer picture(4000, 3000, lumastamp::image::pf24RGB);
  EXPECT_TRUE(picture.IsPristine());
  // The large picture sits on fresh pages that are already zero. ZeroPixels writes nothing to
  // them, so IsPristine stays true.
  picture.ZeroPixels();
  EXPECT_TRUE(picture.IsPristine());
  lumastamp::image::ImageBuffer small(10, 10, lumastamp::image::pf24RGB);
  EXPECT_FALSE(small.IsPristine()) << "a heap block may hold an earlier picture's bytes";
}

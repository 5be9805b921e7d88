#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_patch.h"

namespace lumastamp::formats::jpeg {

namespace {

// The stream header of a JPEG chained in a longer stream.
bool IsFramedJpeg(std::span<const std::uint8_t> head, std::int64_t size) {
  return size > 12 && image::HeadTextIs(head, 5, "JFIF");
}

// As the load reads it, the stream header aside, for the pixels only: the
// header read has the record already.
void ReadRows(image::Stream& stream, image::RowSink& rows, image::IOParams& params, image::Progress& progress) {
  ReadStreamHeader(stream);
  JpegReadOptions options;
  options.nativePixelFormat = params.NativePixelFormat;
  options.readIcc = false;
  ReadJpegRows(stream, rows, params, progress, options);
}

// Without the EXIF block codec, which sits above this codec and the TIFF
// one, the row keeps the EXIF segment as it was read and writes it back;
// the format table gives the row that codec.
void Load(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress,
          const image::ReadOptions& options) {
  LoadJpeg(stream, image, params, progress, options, nullptr);
}
void Save(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  SaveJpeg(stream, image, params, progress, nullptr);
}
void SaveFramed(image::Stream& stream, image::ImageBuffer& image, image::IOParams& params, image::Progress& progress) {
  SaveJpegWithStreamHeader(stream, image, params, progress, nullptr);
}

// As the save writes it: the metadata segments made from the record first.
void WriteRows(image::Stream& stream, int width, int height, const image::RowSupplier& rows, image::IOParams& params,
               image::Progress& progress) {
  RebuildMetadataSegments(params, nullptr);
  WriteJpegRows(stream, width, height, rows, params, progress);
}

image::PatchResult Patch(image::Stream& source, image::Stream& destination, image::IOParams& params,
                         const image::PatchCallbacks& callbacks, image::Progress& progress) {
  return PatchJpeg(source, destination, params, callbacks, progress);
}

std::vector<std::string> DescribeSegments(const image::IOParams& params) { return DescribeMarkers(params.JpegMarkers); }

}  // namespace

image::FileFormatInfo JpegFormat() {
  image::FileFormatInfo row;
  row.FileType = image::ioJPEG;
  row.FullName = "JPEG Bitmap";
  row.Extensions = "JPG;JPEG;JPE;JIF";
  row.SaveExtensions = "jpg;jpeg;jpe;jif";
  row.DialogPage = image::ppJPEG;
  row.ParamGroup = "Jpeg";
  row.CanRead = row.CanWrite = true;
  row.Read = Load;
  row.Write = Save;
  row.WriteFramed = SaveFramed;
  row.Tests = {{image::DetectionRank::FramedJpeg, IsFramedJpeg}, {image::DetectionRank::Jpeg, IsJpeg}};
  row.ReadRows = ReadRows;
  row.WriteRows = WriteRows;
  row.Patch = Patch;
  row.DescribeSegments = DescribeSegments;
  return row;
}

}  // namespace lumastamp::formats::jpeg

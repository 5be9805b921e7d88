/*
 * Runs the headless commands: RunCli applies the reader limits given before the command, answers
 * help, version and --list-formats, and passes the remaining arguments to the matching entry of
 * kCommands. Each command parses its own options with ParseArgs and throws UsageError for a bad
 * command line before any file is touched; RunCli turns that into exit status 2 with a hint, and
 * any other exception into 1. convert loads one input and saves or appends it, info reads only
 * headers and prints text or JSON fields, and formats lists the format table. Every load and save
 * goes through RunIo, so one failing file prints a "lumastamp: FILE: reason" line instead of
 * ending the run.
 */
#include "app/cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "app/file_error.h"
#include "app/input_format.h"
#include "app/json.h"
#include "app/std_streams.h"
#include "app/options.h"
#include "app/stamp_command.h"
#include "app/stamp_job.h"
#include "app/usage_error.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/pending_file.h"
#include "image/size_guard.h"

namespace lumastamp::app {

namespace {

// Prefix of every diagnostic line and of the usage and version text.
constexpr std::string_view kProgram = "lumastamp";

// ---------------------------------------------------------------- arguments

// ---------------------------------------------------------------- failures


// Runs one load or save; a codec or the frame may still throw (memory,
// file system), which must cost only this file, not the whole batch.
bool RunIo(image::ImageIO& io, FailureKind kind, const std::string& fileName, std::ostream& err,
           const std::function<void()>& operation) {
  // Both failure paths return false, and the caller decides whether that ends the command
  // (convert) or only marks the status (info).
  try {
    operation();
  } catch (const std::exception& e) {
    err << FileError{kind, fileName, e.what()}.Line() << '\n';
    return false;
  }
  // Getting here without an exception does not mean success: the frame records errors instead of
  // throwing, so Ok() is checked, and IoError takes the frame's last message, using "failed" as
  // the reason when there is none.
  if (io.Ok()) return true;
  err << IoError(io, kind, fileName, "failed").Line() << '\n';
  return false;
}

// ---------------------------------------------------------------- frames

// The frame, page or icon image to read: "--frame N" or "--page N", the
// last one given winning; none leaves the reader's default (the first).
std::optional<int> FrameOption(const ParsedArgs& parsed) {
  std::optional<int> frame;
  // Every matching option is parsed in turn and overwrites the previous one, so "--frame 2 --page
  // 5" reads frame 5.
  for (const auto& [rule, name, value] : parsed.options) {
    if (name != "frame" && name != "page") continue;
    int index = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
    // from_chars takes no leading '+' or space, reports overflow as an error, and stops at the
    // first non-digit, so "3x" fails the end check and "-1" parses but fails the sign check.
    if (error != std::errc() || end != value.data() + value.size() || index < 0)
      throw UsageError("--" + std::string(name) + " expects a frame number from 0, got '" + value + "'");
    frame = index;
  }
  return frame;
}

// ---------------------------------------------------------------- convert

// A bad --param is a usage error, found before any file is touched.
image::ParamAssignment ParseParamAssignment(const std::string& text) {
  std::string error;
  image::ParamAssignment assignment = image::ParseParamAssignment(text, error);
  // A non-empty error text is the only failure signal, and the returned assignment is then
  // discarded.
  if (!error.empty()) throw UsageError(error);
  return assignment;
}

// Adds the picture as the last page of the file `output`, in the format
// `row` (one that holds several pages). The file is changed in memory and
// replaces the old one only once the new page is in, so a failure leaves
// the existing pages as they were.
void AppendPage(const image::FileFormatInfo& row, image::ImageIO& io, const std::string& output) {
  std::ifstream file(output, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit along with failbit, so only a stream that stopped before the
  // end, including one that could not be opened, counts as unreadable.
  if (!file.good() && !file.eof()) throw std::runtime_error(output + ": cannot read the file to append to");
  image::MemoryStream stream(std::move(bytes));
  // The appender reports failure through io.Aborting, so the flag is cleared first; a value left
  // over from the load must not look like a failure here.
  io.Aborting = false;
  image::Progress progress(io.Aborting);
  // The largest int index points past every existing page, so the new page goes after the last
  // one.
  io.Params().SetImageIndex(std::numeric_limits<int>::max());
  row.AppendPage(stream, *io.Image(), io.Params(), progress);
  // The existing file on disk has not been touched yet, so a failure here leaves it unchanged.
  if (io.Aborting) throw std::runtime_error(output + ": " + progress.Message());

  // The old pages stay whole until the file with the new one is complete.
  image::PendingFile pending(output);
  // With no stream, CreateError gives an errno value that strerror turns into the reason.
  if (pending.Stream() == nullptr)
    throw std::runtime_error(output + ": cannot write the new page: " + std::strerror(pending.CreateError()));
  if (!pending.Stream()->WriteAll(stream.Bytes().data(), stream.Bytes().size()))
    throw std::runtime_error(output + ": cannot write the new page");
  // Keep returns an empty text on success and the reason otherwise; only after it succeeds does
  // the new file replace the old one.
  if (const std::string why = pending.Keep(); !why.empty()) throw std::runtime_error(output + ": " + why);
}

int RunConvert(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // The option table for this command only; frame and page share FrameOption, and the others are
  // read by name further down.
  static constexpr OptionRule kOptions[] = {
      {"param", 'p', Takes::Value}, {"verbose", 'v'},  {"frame", 0, Takes::Value}, {"page", 0, Takes::Value},
      {"append"},                   {"overwrite"},     {"allow-damaged"},          {"format", 0, Takes::Value}};
  const ParsedArgs parsed = ParseArgs(args, kOptions, "convert");
  if (parsed.positional.size() != 2) throw UsageError("convert needs exactly two files: IN OUT");
  const std::string& input = parsed.positional[0];
  const std::string& output = parsed.positional[1];
  const std::optional<int> frame = FrameOption(parsed);
  std::string format;
  for (const auto& [rule, name, value] : parsed.options)
    if (name == "format") format = value.starts_with('.') ? value.substr(1) : value;
  const bool toStdout = output == kStandardStream;
  if (toStdout && format.empty()) throw UsageError("writing to standard output ('-') needs --format EXT");
  // With a file as OUT the extension alone picks the writer, so both the missing and the extra
  // --format are usage errors.
  if (!toStdout && !format.empty()) throw UsageError("--format is for standard output; OUT's extension names the format");

  std::vector<image::ParamAssignment> assignments;
  for (const auto& [rule, name, value] : parsed.options)
    if (name == "param") assignments.push_back(ParseParamAssignment(value));

  formats::InitializeFormats();
  // SaveFormatFor works from a file name, so standard output gets a made-up name, for example
  // "x.png" for "--format png"; 0 means no writer.
  const int outputType = image::ImageIO::SaveFormatFor(toStdout ? "x." + format : output);
  if (outputType == 0 && toStdout)
    throw UsageError("--format '" + format + "' names no format that can be written (see 'lumastamp formats')");
  if (outputType == 0)
    throw UsageError("no writer for '" + output + "' (unknown extension '" + image::ExtensionOf(output) + "')");
  // Can be null; the --append check below tests for that before using the row.
  const image::FileFormatInfo* outputRow = image::FindFormatByType(outputType);
  if (parsed.Has("append") && toStdout) throw UsageError("--append adds a page to a file, not to standard output");
  if (parsed.Has("append") && (outputRow == nullptr || outputRow->AppendPage == nullptr))
    throw UsageError("--append adds pages to TIFF files only, not to '" + output + "'");

  // The error_code overload does not throw; when OUT does not exist yet the result is false and
  // the check passes.
  std::error_code same;
  if (!parsed.Has("overwrite") && std::filesystem::equivalent(input, output, same))
    throw UsageError("'" + output + "' is the input itself (use --overwrite to replace it)");

  image::ImageIO io;
  if (frame) io.Params().SetImageIndex(*frame);
  // Whether 16-bit samples survive the load depends on the output type, so a format that cannot
  // store them never receives them.
  io.Params().Keep16Bits = image::ImageIO::Holds16Bits(outputType);
  const auto load = [&] {
    // A named file goes through content detection, which may print a warning and may choose a
    // reader other than the one the extension names.
    if (input != kStandardStream) {
      const InputFormat detected = DetectInputFormat(input);
      if (!detected.warning.empty()) err << kProgram << ": " << detected.warning << '\n';
      LoadInput(io, input, detected, false);
      return;
    }
    // Standard input is read fully into memory and then loaded from that stream; it gets no
    // content detection and no name warning.
    image::MemoryStream stream(ReadAll(std::cin));
    io.LoadFromStream(stream);
  };
  if (!RunIo(io, FailureKind::Read, input, err, load)) return kExitFailure;
  // Warnings are always printed, with "(stream)" replaced by the input name; then any warning at
  // all blocks the write unless --allow-damaged is given.
  for (const std::string& warning : InputWarnings(io, input)) err << kProgram << ": " << warning << '\n';
  if (!io.LastWarnings().empty() && !parsed.Has("allow-damaged")) {
    err << FileError{FailureKind::Read, input, kDamagedNotWritten}.Line() << '\n';
    return kExitFailure;
  }
  // An empty picture after a successful load means the requested index is past the end; "--frame
  // 3" on a two-frame file reports "no frame 3 in the file".
  if (io.Image()->IsEmpty()) {
    err << FileError{FailureKind::Read, input, "no frame " + std::to_string(frame.value_or(0)) + " in the file"}.Line()
        << '\n';
    return kExitFailure;
  }
  // After the load: the reader has just filled the record, and the caller's
  // settings must win over what the input file happened to be.
  io.Params().UseSourceJpegSettings();
  // Assignments are applied in command-line order, so a later --param for the same field overrides
  // an earlier one.
  for (const image::ParamAssignment& assignment : assignments) assignment.field->set(io.Params(), assignment.value);
  std::error_code ec;
  // The whole file is encoded into memory first, so a failed encode writes nothing to standard
  // output.
  if (toStdout) {
    image::MemoryStream stream;
    if (!RunIo(io, FailureKind::Write, output, err, [&] { io.SaveToStream(stream, outputType); })) return kExitFailure;
    out.write(reinterpret_cast<const char*>(stream.Bytes().data()), std::streamsize(stream.Bytes().size()));
    // flush reports a write failure, such as a closed pipe, through the stream state, which is
    // checked here.
    if (!out.flush()) {
      err << FileError{FailureKind::Write, output, "cannot write to standard output"}.Line() << '\n';
      return kExitFailure;
    }
    return kExitOk;
  }
  // --append only adds a page to a file that exists; an error from exists() counts as missing, and
  // OUT is then saved normally as a new file.
  if (parsed.Has("append") && std::filesystem::exists(output, ec)) {
    if (!RunIo(io, FailureKind::Write, output, err, [&] { AppendPage(*outputRow, io, output); })) return kExitFailure;
  } else if (!RunIo(io, FailureKind::Write, output, err, [&] { io.SaveToFile(output); })) {
    return kExitFailure;
  }

  if (parsed.Has("verbose")) out << "wrote " << output << '\n';
  return kExitOk;
}

// ---------------------------------------------------------------- info

struct InfoField {
  // Field name as printed in text output; JsonKey derives the JSON key from it.
  std::string name;
  std::string value;
  // Decided by IsJsonScalar for record fields, and set by hand for the fixed ones.
  bool isText;  // a JSON string rather than a number or boolean
  // A list: `value` is its length; text output prints one line per item,
  // each starting with `itemPrefix`, JSON an array of strings.
  std::vector<std::string> items = {};
  std::string itemPrefix = {};
  bool isList = false;
  // When set, PrintJson prints this name as the value and puts the number in a separate
  // "<key>Code" entry.
  std::string valueName = {};  // an enumerated value's name, for JSON
};

// The count goes into `value`, so text output shows "Markers: 3" followed by three "Marker: "
// lines, while JSON prints only the array.
InfoField ListField(std::string name, std::vector<std::string> items, std::string itemPrefix) {
  InfoField field{std::move(name), std::to_string(items.size()), false};
  field.items = std::move(items);
  field.itemPrefix = std::move(itemPrefix);
  field.isList = true;
  return field;
}

// An empty block shows as "none"; otherwise as, for example, "3144 bytes".
std::string SizeOrNone(std::size_t bytes) { return bytes == 0 ? "none" : std::to_string(bytes) + " bytes"; }

// Each directory entry the icon reader recorded: size and depth.
void AddIconImages(const image::IOParams& params, std::vector<InfoField>& fields) {
  // The record holds at most kIcoMaxSizes entries, so a file with more images lists only the first
  // kIcoMaxSizes.
  const int recorded = std::min<int>(params.ImageCount(), image::IOParams::kIcoMaxSizes);
  for (int i = 0; i < recorded; ++i) {
    const image::IOParams::IcoSize& size = params.IcoSizes[std::size_t(i)];
    // A recorded width of 0 means the directory entry gives no size, so none is shown.
    const std::string value = size.width == 0 ? "size given by the image data"
                                              : std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                                                    std::to_string(params.IcoBitCounts[std::size_t(i)]) + " bits";
    fields.push_back({"Image" + std::to_string(i), value, true});
  }
}

// The metadata of a format that keeps its file's segments (JPEG): the
// segments, IPTC datasets, ICC profile and XMP packet.
void AddSegmentMetadata(const image::FileFormatInfo& format, const image::IOParams& params,
                        std::vector<InfoField>& fields) {
  fields.push_back(ListField("Markers", format.DescribeSegments(params), "Marker: "));
  std::vector<std::string> iptc;
  for (const image::IptcInfoList::Item& item : params.IptcInfo.Items())
    iptc.push_back(std::to_string(item.record) + ":" + std::to_string(item.dataset) + ": " +
                   std::string(item.data.begin(), item.data.end()));
  fields.push_back(ListField("IptcItems", std::move(iptc), "Iptc "));
  fields.push_back({"IccProfile", SizeOrNone(params.IccProfile.Size()), true});
  fields.push_back({"XmpPacket", SizeOrNone(params.XmpPacket.size()), true});
}

// Values of record fields arrive as text; only canonical integers and the
// two boolean words become JSON scalars, so a text field can never turn into
// a malformed number.
bool IsJsonScalar(std::string_view value) {
  // Accepts "42" and "-7" but not "042", "1.5", "-" or an empty value; at most 18 digits always
  // fits a 64-bit signed integer.
  if (value == "true" || value == "false") return true;
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<InfoField> DescribeFile(const std::string& fileName, const image::IOParams& params) {
  // An unknown type gives a null format: "unknown" is shown, and the parameter group stays empty,
  // so no format fields are listed.
  const image::FileFormatInfo* format = image::FindFormatByType(params.FileType);
  std::vector<InfoField> fields = {
      {"File", fileName, true},
      {"FileType", std::to_string(params.FileType), false},
      {"Format", format != nullptr ? format->FullName : "unknown", true},
      {"Width", std::to_string(params.Width), false},
      {"Height", std::to_string(params.Height), false},
      {"PixelFormat", std::string(image::PixelFormatName(DeliveredPixelFormat(params))), true},
      {"BitsPerSample", std::to_string(params.BitsPerSample), false},
      {"SamplesPerPixel", std::to_string(params.SamplesPerPixel), false},
      {"DpiX", std::to_string(params.DpiX()), false},
      {"DpiY", std::to_string(params.DpiY()), false},
      {"Frames", std::to_string(std::max(1, params.ImageCount())), false},
  };
  if (params.FileType == image::ioICO) AddIconImages(params, fields);
  if (format != nullptr && format->DescribeSegments != nullptr) AddSegmentMetadata(*format, params, fields);
  const std::string_view group = format != nullptr ? std::string_view(format->ParamGroup) : std::string_view();
  // JPEG and TIFF files carry an EXIF block; its fields follow the format's own.
  const bool withExif =
      (params.FileType == image::ioJPEG || params.FileType == image::ioTIFF || params.FileType == image::ioWEBP ||
       params.FileType == image::ioAVIF || params.FileType == image::ioHEIC || params.FileType == image::ioRAW) &&
      params.ExifPresent;
  for (const image::ParamField& field : image::ParamFields()) {
    // A field is listed when it belongs to the format's own group or, with EXIF present, to the
    // Exif group; fields without a getter cannot be read and are skipped.
    const bool wanted = (!group.empty() && field.group == group) || (withExif && field.group == "Exif");
    if (!wanted || !field.get) continue;
    std::string value = field.get(params);
    const bool isText = !IsJsonScalar(value);
    const std::string_view valueName = image::ValueNameOf(field, value);
    fields.push_back({std::string(field.name), std::move(value), isText});
    fields.back().valueName = valueName;
  }
  // Always the last field, whatever the format.
  fields.push_back({"ColorMapCount", std::to_string(params.ColorMapCount()), false});
  return fields;
}

// One field per line: control characters would break that, so they are
// shown escaped.
std::string TextValue(std::string_view value) {
  // Turns "a\tb" into "a\\tb", byte 0x01 into "\\x01" and 0x7F into "\\x7F"; bytes from 0x80 up
  // pass through unchanged.
  std::string shown;
  for (const char c : value) {
    switch (c) {
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      case '\\': shown += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // "\\xNN" is four characters plus the terminator, so eight bytes leave room.
          char code[8];
          std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          shown += code;
        } else {
          shown += c;
        }
    }
  }
  return shown;
}

void PrintText(const std::vector<InfoField>& fields, std::ostream& out) {
  for (const InfoField& field : fields) {
    out << field.name << ": " << TextValue(field.value) << '\n';
    // Only list fields have items; for the others this loop prints nothing.
    for (const std::string& item : field.items) out << field.itemPrefix << TextValue(item) << '\n';
  }
}

// The JSON key of a field, in the style of `stamp --json`: "DpiX" is
// "dpiX", and the file is "input" there as here.
std::string JsonKey(std::string_view name) {
  // Only the first character is lowered, so "IccProfile" becomes "iccProfile".
  if (name == "File") return "input";
  std::string key(name);
  if (!key.empty()) key[0] = char(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

// Writes a single object indented one level, since RunInfo supplies the enclosing array brackets
// and commas.
void PrintJson(const std::vector<InfoField>& fields, std::ostream& out) {
  out << "  {";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const InfoField& field = fields[i];
    out << (i == 0 ? "\n" : ",\n") << "    \"" << JsonEscape(JsonKey(field.name)) << "\": ";
    if (!field.valueName.empty()) {
      // Scripts that relied on the number find it beside the name.
      out << JsonString(field.valueName) << ",\n    \"" << JsonEscape(JsonKey(field.name)) << "Code\": " << field.value;
    } else if (field.isList) {
      out << '[';
      for (std::size_t k = 0; k < field.items.size(); ++k)
        out << (k == 0 ? "" : ", ") << '"' << JsonEscape(field.items[k]) << '"';
      out << ']';
    } else if (field.isText)
      out << '"' << JsonEscape(field.value) << '"';
    else
      out << field.value;
  }
  out << "\n  }";
}

// Each file gets its own ImageIO, so nothing from one header carries over into the next.
int RunInfo(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  static constexpr OptionRule kOptions[] = {{"json", 'j'}, {"frame", 0, Takes::Value}, {"page", 0, Takes::Value}};
  const ParsedArgs parsed = ParseArgs(args, kOptions, "info");
  if (parsed.positional.empty()) throw UsageError("info needs at least one FILE");
  const bool json = parsed.Has("json");
  const std::optional<int> frame = FrameOption(parsed);

  formats::InitializeFormats();
  int status = kExitOk;
  int printed = 0;
  if (json) out << '[';
  for (const std::string& fileName : parsed.positional) {
    image::ImageIO io;
    if (frame) io.Params().SetImageIndex(*frame);
    const InputFormat detected = DetectInputFormat(fileName);
    if (!detected.warning.empty()) err << kProgram << ": " << detected.warning << '\n';
    // LoadInput with paramsOnly set reads the header only; a failing file sets exit status 1 but
    // does not stop the loop over the remaining files.
    if (!RunIo(io, FailureKind::Read, fileName, err, [&] { LoadInput(io, fileName, detected, true); })) {
      status = kExitFailure;
      continue;
    }
    const std::vector<InfoField> fields = DescribeFile(fileName, io.Params());
    if (json) {
      // `printed` counts only files that were printed, so separators are still right when files in
      // between fail.
      out << (printed == 0 ? "\n" : ",\n");
      PrintJson(fields, out);
    } else {
      if (printed > 0) out << '\n';
      PrintText(fields, out);
    }
    ++printed;
  }
  // With no file printed the output is "[]", still valid JSON.
  if (json) out << (printed == 0 ? "]\n" : "\n]\n");
  return status;
}

// ---------------------------------------------------------------- formats

struct FormatRow {
  const image::FileFormatInfo* format;
  // True only when writing through one of the format's own extensions leads back to this format.
  bool canWrite;
  std::vector<std::string> extensions;
  // Points into the table that ParamFields returns, so the rows are valid only while that table
  // is.
  std::vector<const image::ParamField*> saveFields;
};

// "JPG;jpeg;;JPE" gives "jpg", "jpeg" and "jpe": empty pieces are skipped, and the `<=` bound lets
// the loop take the piece after the last ';'.
std::vector<std::string> SplitExtensions(const std::string& list) {
  std::vector<std::string> extensions;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) {
      std::string ext = list.substr(start, end - start);
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      extensions.push_back(std::move(ext));
    }
    start = end + 1;
  }
  return extensions;
}

std::vector<FormatRow> FormatRows() {
  std::vector<FormatRow> rows;
  for (const image::FileFormatInfo& format : image::FormatTable()) {
    // Table entries that can neither read nor write are left out of the list.
    if (format.Read == nullptr && format.Write == nullptr) continue;
    FormatRow row{&format, false, SplitExtensions(format.Extensions), {}};
    for (const std::string& ext : row.extensions)
      row.canWrite = row.canWrite || image::ImageIO::SaveFormatFor("x." + ext) == format.FileType;
    const std::string_view group = format.ParamGroup;
    for (const image::ParamField& field : image::ParamFields())
      if (!group.empty() && field.group == group && field.saveField && field.set) row.saveFields.push_back(&field);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Appends the enumerated values, for example "Name (a=1, b=2)"; a field without value names is
// just its name.
std::string FieldWithNames(const image::ParamField& field) {
  std::string text(field.name);
  if (field.valueNames.empty()) return text;
  text += " (";
  for (std::size_t i = 0; i < field.valueNames.size(); ++i)
    text += (i == 0 ? "" : ", ") + std::string(field.valueNames[i].name) + "=" +
            std::to_string(field.valueNames[i].code);
  return text + ")";
}

void PrintFormatsText(const std::vector<FormatRow>& rows, std::ostream& out) {
  for (const FormatRow& row : rows) {
    std::string extensions;
    for (const std::string& ext : row.extensions) extensions += (extensions.empty() ? "" : " ") + ext;
    out << row.format->FullName << "\n  read: " << (row.format->Read != nullptr ? "yes" : "no")
        << "  write: " << (row.canWrite ? "yes" : "no") << "  extensions: " << extensions << '\n';
    // Each save field gets its own line under the format, in the form --param takes.
    for (const image::ParamField* field : row.saveFields) out << "  --param " << FieldWithNames(*field) << '\n';
  }
}

void PrintFormatsJson(const std::vector<FormatRow>& rows, std::ostream& out) {
  out << '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FormatRow& row = rows[i];
    out << (i == 0 ? "\n" : ",\n") << "  {\"format\": " << JsonString(row.format->FullName)
        << ", \"fileType\": " << row.format->FileType << ", \"read\": " << (row.format->Read ? "true" : "false")
        << ", \"write\": " << (row.canWrite ? "true" : "false") << ", \"extensions\": [";
    for (std::size_t k = 0; k < row.extensions.size(); ++k) out << (k == 0 ? "" : ", ") << JsonString(row.extensions[k]);
    out << "], \"saveFields\": [";
    for (std::size_t k = 0; k < row.saveFields.size(); ++k) {
      const image::ParamField& field = *row.saveFields[k];
      out << (k == 0 ? "" : ", ") << "{\"name\": " << JsonString(field.name) << ", \"values\": [";
      for (std::size_t v = 0; v < field.valueNames.size(); ++v)
        out << (v == 0 ? "" : ", ") << JsonString(field.valueNames[v].name);
      out << "]}";
    }
    out << "]}";
  }
  out << (rows.empty() ? "]\n" : "\n]\n");
}

// Writes only to `out`; FormatRows is built after InitializeFormats, because it reads the format
// table that the call fills.
int RunFormats(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  static constexpr OptionRule kOptions[] = {{"json", 'j'}};
  const ParsedArgs parsed = ParseArgs(args, kOptions, "formats");
  if (!parsed.positional.empty()) throw UsageError("formats takes no FILE");
  formats::InitializeFormats();
  const std::vector<FormatRow> rows = FormatRows();
  if (parsed.Has("json")) PrintFormatsJson(rows, out);
  else PrintFormatsText(rows, out);
  return kExitOk;
}

// ---------------------------------------------------------------- dispatch

struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  // Receives the arguments after the command name and returns the exit status; usage problems are
  // thrown rather than returned.
  int (*run)(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

// The order here is the order PrintHelp lists the commands in.
constexpr Command kCommands[] = {
    {"convert",
     "convert IN OUT [--param Name=Value]... [--frame N] [--append] [--allow-damaged] [--overwrite] [--format EXT] [-v]",
     "Load IN and save it as OUT; OUT's extension chooses the format. IN's content\n"
     "      chooses its reader (the name only breaks ties). IN '-' reads standard input;\n"
     "      OUT '-' writes standard output in the format --format EXT names.\n"
     "      --param sets a save field of the parameter record after the load (repeatable);\n"
     "      --frame N (or --page N) reads frame, page or icon image N (from 0) of IN;\n"
     "      --append adds the picture as the last page of the TIFF file OUT when it exists;\n"
     "      --allow-damaged writes what decoded from a damaged IN (still warned about);\n"
     "      --overwrite lets OUT be IN itself;\n"
     "      -v, --verbose prints \"wrote OUT\".",
     RunConvert},
    {"formats", "formats [--json]",
     "List every format with whether it is read and written, its extensions and the\n"
     "      save fields --param takes for it (enumerated ones by name or number);\n"
     "      --list-formats does the same.",
     RunFormats},
    {"info", "info FILE... [--json] [--frame N]",
     "Print what each file's header says, without decoding pixels: frames, pages or\n"
     "      icon images, and a JPEG's segments, IPTC items, ICC profile and XMP packet;\n"
     "      --frame N (or --page N) describes frame, page or icon image N;\n"
     "      --json prints a JSON array with one object per file.",
     RunInfo},
    {"stamp", "stamp [options] FILE...",
     "Put the copyright notice (and the frame) onto each picture and save it;\n"
     "      'lumastamp stamp --help' lists the options.",
     RunStamp},
};

// A linear search by exact name; null for any unknown name, which RunCli reports as a usage error.
const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

void PrintSaveFields(std::ostream& stream) {
  // Starts as a value that differs from the empty group name, so the first field opens a heading
  // even if it belongs to the common group.
  std::string_view group = "\x01";
  for (const image::ParamField& field : image::ParamFields()) {
    if (!field.saveField || !field.set) continue;
    // A heading is printed whenever the group changes between neighbours, so a group's fields
    // share one heading only when ParamFields keeps them together.
    if (field.group != group) {
      group = field.group;
      stream << "\n  " << (group.empty() ? "common" : group) << ":";
    }
    stream << ' ' << field.name;
  }
  stream << '\n';
}

}  // namespace

// The command list comes from kCommands and the --param list from PrintSaveFields, so neither can
// fall out of step with the code.
void PrintHelp(std::ostream& stream) {
  stream << "Usage: " << kProgram << " [COMMAND [ARGS]...]\n"
         << "Stamps copyright notices onto pictures. Without a command, or with a single\n"
         << "picture file, the window opens.\n\nCommands:\n";
  for (const Command& command : kCommands)
    stream << "  " << kProgram << ' ' << command.usage << "\n      " << command.summary << '\n';
  stream << "\nOptions:\n"
         << "  -h, --help     show this help and exit\n"
         << "  -V, --version  show the version and exit\n"
         << "  --max-pixels N refuse pictures larger than N pixels (default 1073741824)\n"
         << "  --max-bytes N  refuse pictures whose pixels need more than N bytes (default 8589934592)\n"
         << "  --max-frames N refuse files with more than N frames or pages (default 100000)\n"
         << "  --max-metadata N  refuse metadata blocks (ICC, EXIF, XMP, comments) larger than N bytes\n"
         << "                 (default 67108864); give the limits before the command\n"
         << "  --list-formats the same as the formats command\n"
         << "\nSave fields accepted by --param (e.g. --param BitsPerSample=8 --param SamplesPerPixel=1\n"
         << "for a 256-colour palette; enumerated fields also by name, e.g. TiffCompression=lzw;\n"
         << "'lumastamp formats' lists the names):";
  PrintSaveFields(stream);
  stream << "\nExit status: 0 success, 1 a file could not be read or written, 2 usage error.\n";
}

image::PixelFormatCode DeliveredPixelFormat(const image::IOParams& params) {
  using namespace image;
  const int bits = params.BitsPerSample;
  const int samples = params.SamplesPerPixel;
  // A 1-bit single-sample picture gives pf1g even without NativePixelFormat, which is why this
  // check comes first.
  if (bits == 1 && samples == 1) return pf1g;
  if (!params.NativePixelFormat) return pf24RGB;
  // With NativePixelFormat, 8 bits × 1 sample with a colour map gives pf8p and without one pf8g;
  // 16 × 3 gives pfRGB48, and other layouts such as 16 × 4 fall back to pf24RGB.
  if (samples == 1 && bits <= 8) return params.ColorMapCount() > 0 ? pf8p : pf8g;
  if (samples == 1 && bits == 16) return pf16g;
  if (samples == 3 && bits == 16) return pfRGB48;
  return pf24RGB;
}

// The reader limits a user can set before the command.
struct LimitOption {
  const char* name;
  const char* what;
  // Receives the parsed value and applies it as the reader limit.
  void (*set)(std::uint64_t);
  // Only --max-metadata accepts 0; for the other limits 0 is a usage error.
  bool zeroAllowed;
};
constexpr LimitOption kLimitOptions[] = {
    {"--max-pixels", "pixel limit", image::SetMaxPixels, false},
    {"--max-bytes", "picture byte limit", image::SetMaxPictureBytes, false},
    {"--max-frames", "frame limit", image::SetMaxFrames, false},
    {"--max-metadata", "metadata limit", image::SetMaxMetadataBytes, true},
};

// Global options before the command; returns the arguments after them.
std::span<const std::string> ApplyGlobalOptions(std::span<const std::string> args) {
  // Consumes limit options only while they come first; the first other argument ends the loop, so
  // a limit given after the command goes to that command's own parser.
  while (!args.empty()) {
    const auto option = std::find_if(std::begin(kLimitOptions), std::end(kLimitOptions),
                                     [&](const LimitOption& o) { return args.front() == o.name; });
    if (option == std::end(kLimitOptions)) break;
    if (args.size() < 2) throw UsageError(std::string(option->name) + " needs a number");
    unsigned long long limit = 0;
    const std::string& text = args[1];
    // from_chars for an unsigned type takes no minus sign, so "-5" is rejected as well as "12k" or
    // an empty value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (error != std::errc() || end != text.data() + text.size() || (limit == 0 && !option->zeroAllowed))
      throw UsageError("invalid " + std::string(option->what) + " '" + text + "'");
    // Repeating an option calls set again, so the last value given is the one that applies.
    option->set(limit);
    args = args.subspan(2);
  }
  return args;
}

int RunCli(std::span<const std::string> allArgs, std::ostream& out, std::ostream& err) {
  try {
    // The limits are already applied when the command reads its first file.
    const std::span<const std::string> args = ApplyGlobalOptions(allArgs);
    if (args.empty()) throw UsageError("no command given");
    const std::string& first = args.front();
    if (IsHelp(first)) {
      PrintHelp(out);
      return kExitOk;
    }
    // The rest of the arguments go to RunFormats, so "--list-formats --json" works like "formats
    // --json".
    if (first == "--list-formats") return RunFormats(args.subspan(1), out, err);
    if (first == "-V" || first == "--version") {
      out << kProgram << ' ' << LUMASTAMP_VERSION << '\n';
      return kExitOk;
    }
    const std::span<const std::string> rest = args.subspan(1);
    // For every command except stamp, a -h or --help anywhere before "--" prints the general help;
    // stamp receives it and prints its own.
    if (first != "stamp" && std::any_of(rest.begin(), std::find(rest.begin(), rest.end(), "--"), IsHelp)) {
      PrintHelp(out);
      return kExitOk;
    }
    // Any other leading dash at this position is an option nobody handles.
    if (first.starts_with('-')) throw UsageError("unknown option '" + first + "'");
    const Command* command = FindCommand(first);
    if (command == nullptr) throw UsageError("unknown command '" + first + "'");
    return command->run(rest, out, err);
  } catch (const UsageError& e) {
    err << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help' for more information.\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    // Any other exception that reaches here, from any command, becomes exit status 1.
    err << kProgram << ": " << e.what() << '\n';
    return kExitFailure;
  }
}

}  // namespace lumastamp::app

/*
 * Runs the `stamp` command from argument list to exit status. Parse applies each option through
 * its row in kStampOptions, after WithPreset has placed a preset's arguments ahead of the command
 * line's, and records what --save-preset should keep. RunStamp then routes standard input and
 * output through scratch files, collects and shards the inputs, works out the outputs, and either
 * lists them (--dry-run) or stamps them on worker threads. The workers start before the font
 * system; the main thread starts the fonts and passes the result to every worker through one
 * shared promise. Workers write their messages, JSON lines, counters and progress under one mutex,
 * and BatchControl decides memory admission, failure streaks and stops.
 */
#include "app/stamp_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <iterator>
#include <iostream>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/options.h"
#include "app/stamp_batch.h"
#include "app/std_streams.h"
#include "app/stamp_file.h"
#include "app/stamp_presets.h"
#include "app/stamp_report.h"
#include "app/stamp_template.h"
#include "app/stamp_walk.h"
#include "app/usage_error.h"
#include "app/stamping/stamping.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "image/pending_file.h"
#include "platform/fonts.h"
#include "platform/cpu_count.h"
#include "platform/ini_file.h"
#include "platform/settings_location.h"

namespace lumastamp::app {

namespace {

namespace fs = std::filesystem;

// Each byte goes through unsigned char, so bytes above 127 never reach std::tolower as negative
// values, which would be undefined.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Accepts only text that std::stoll consumes to the end and that fits in 32 bits: "12x" stops
// after 2 of 3 characters and fails, "3000000000" is over INT32_MAX and fails. Leading blanks and
// a sign are accepted by stoll. `value` is written only on success, so a caller's default survives
// a failed parse.
bool ParseInt(const std::string& text, int& value, int base = 10) {
  if (text.empty()) return false;
  std::size_t used = 0;
  try {
    const long long v = std::stoll(text, &used, base);
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
    value = int(v);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// One parsed --font value; points stays 0 when no size was given.
struct FontChoice {
  std::string family;
  int points = 0;
  bool bold = false, italic = false;
};

// The first comma-separated part is the family, kept in its given case. "bold" and "italic" may
// come in any later place, but a size is accepted only as the second part: "Arial,12,bold" gives
// Arial, 12 points, bold, while "Arial,bold,12" throws because "12" arrives third.
FontChoice ParseFont(const std::string& text) {
  FontChoice font;
  std::stringstream parts(text);
  std::string part;
  int index = 0;
  while (std::getline(parts, part, ',')) {
    const std::string word = Lower(part);
    if (index == 0) {
      font.family = part;
    } else if (word == "bold") {
      font.bold = true;
    } else if (word == "italic") {
      font.italic = true;
    } else if (index == 1 && ParseInt(part, font.points) && font.points > 0 && font.points <= 1000) {
    } else {
      throw UsageError("--font expects \"Family,Size[,bold][,italic]\", got '" + text + "'");
    }
    ++index;
  }
  // Both "" (no parts at all) and ",12" (an empty first part) end up here.
  if (font.family.empty()) throw UsageError("--font needs a family name");
  return font;
}

// ParseParamAssignment signals failure only through a non-empty error, which becomes a usage error
// (exit status 2).
image::ParamAssignment ParseParam(const std::string& text) {
  std::string error;
  image::ParamAssignment assignment = image::ParseParamAssignment(text, error);
  if (!error.empty()) throw UsageError(error);
  return assignment;
}

// Everything the command line asks for, filled option by option in the order given, so a later
// option overwrites an earlier one, including those a preset placed in front.
struct Request {
  stamping::StampOptions options;
  std::vector<std::string> files;
  std::string output, outDir, format;
  std::vector<image::ParamAssignment> params;
  bool overwrite = false;
  bool fullReencode = false;  // --full-reencode, or --quality given
  bool allowDamaged = false;
  int imageIndex = 0;  // --page: the frame, page or icon image to stamp
  bool textGiven = false;
  int jobs = 0;  // 0: one per usable CPU
  std::uint64_t maxMemory = 0;  // 0: half of what the process can have
  int maxFailures = 10;  // failures in a row with one cause that end the batch; 0: never
  bool verbose = false;
  std::optional<TextTemplate> textTemplate;  // --text, checked
  bool setCopyright = false, recursive = false, skipExisting = false, dryRun = false, json = false;
  std::string nameTemplate, savePreset, settingsPath;
  std::string filesFrom;       // a list of inputs, "-" for standard input
  bool nullSeparated = false;  // the list's entries end in NUL, not a new line
  bool quiet = false;          // no progress bar, no summary
  std::optional<Shard> shard;
  PresetValues presetValues;  // the options a --save-preset keeps
};

// The limit depends on the unit that was parsed: for --margin, "60%" is over 50 and fails while
// "60" pixels passes. Negative values always fail, and zero fails unless zeroOk is set.
std::optional<stamping::Length> LengthIn(const std::string& text, double maxPercent, double maxPixels, bool zeroOk) {
  const std::optional<stamping::Length> length = stamping::ParseLength(text);
  if (!length) return std::nullopt;
  const double limit = length->percent ? maxPercent : maxPixels;
  if (length->value > limit || length->value < 0 || (!zeroOk && length->value == 0)) return std::nullopt;
  return length;
}

// One value serves both axes: "10" gives 10 pixels on each axis, "10,5%" gives 10 pixels across
// and 5% down. Neither axis is stored unless both parse.
void ParseMargin(const std::string& text, stamping::MarkOptions& mark) {
  const std::size_t comma = text.find(',');
  const std::string x = text.substr(0, comma), y = comma == std::string::npos ? x : text.substr(comma + 1);
  const auto mx = LengthIn(x, 50, 1e6, true), my = LengthIn(y, 50, 1e6, true);
  if (!mx || !my)
    throw UsageError("--margin expects X[,Y] in pixels or percent of the side (0 to 50%), got '" + text + "'");
  mark.marginX = *mx;
  mark.marginY = *my;
}

// The width comes first and must be 1 to 100; the colour after the comma is optional, and without
// it outlineColor keeps whatever it already holds.
void ParseOutline(const std::string& text, stamping::MarkOptions& mark) {
  const std::size_t comma = text.find(',');
  int width = 0;
  if (!ParseInt(text.substr(0, comma), width) || width < 1 || width > 100)
    throw UsageError("--outline expects WIDTH[,COLOUR] with a width of 1 to 100 pixels, got '" + text + "'");
  mark.outlineWidth = width;
  if (comma != std::string::npos && !ParseColor(text.substr(comma + 1), mark.outlineColor))
    throw UsageError("unknown outline colour '" + text.substr(comma + 1) + "'");
}

// Any --tile turns tiling on, even with no value. The angle and the spacing are each optional:
// ",20" keeps the current angle and sets a spacing of 20 pixels.
void ParseTile(const std::string& text, stamping::MarkOptions& mark) {
  mark.tile = true;
  if (text.empty()) return;
  const std::size_t comma = text.find(',');
  const std::string angle = text.substr(0, comma);
  if (!angle.empty()) {
    char* end = nullptr;
    // The negated range test also rejects NaN, which compares false with every bound.
    mark.tileAngle = std::strtod(angle.c_str(), &end);
    if (end != angle.c_str() + angle.size() || !(mark.tileAngle >= -360 && mark.tileAngle <= 360))
      throw UsageError("--tile expects [ANGLE][,SPACING] with an angle of -360 to 360 degrees, got '" + text + "'");
  }
  if (comma == std::string::npos) return;
  const auto spacing = LengthIn(text.substr(comma + 1), 100, 100000, false);
  if (!spacing)
    throw UsageError("--tile spacing must be above 0 (pixels, or up to 100% of the shorter side), got '" +
                     text.substr(comma + 1) + "'");
  mark.tileSpacing = *spacing;
}

// "--tile" takes its value only when the next argument looks like one, so
// "--tile photo.jpg" still names a file.
bool LooksLikeTileValue(std::string_view text) {
  // For example "30", "-15,40px" and "0,10%" qualify, while "photo.jpg" has other characters and
  // "-" has no digit, so both are left as positional FILEs.
  return !text.empty() && text.find_first_not_of("0123456789.,-+px%") == std::string::npos &&
         text.find_first_of("0123456789") != std::string::npos;
}

// Checks that need the whole request, so they run after every option has been applied. The --text
// template is parsed here only when --text was given; the settings-file text is never parsed as a
// template.
void CheckStudioRequest(Request& request) {
  if (request.textGiven) {
    std::string error;
    request.textTemplate = TextTemplate::Parse(request.options.text, error);
    if (!request.textTemplate) throw UsageError(error);
  }
  if (request.recursive && request.outDir.empty())
    throw UsageError("--recursive writes its outputs under --out-dir DIR, keeping the folders; give one");
  if (request.skipExisting && request.overwrite) throw UsageError("use either --skip-existing or --overwrite");
}

// The arguments of a --preset ahead of the command line's own, which then
// win; also finds --settings, which says where presets live.
std::vector<std::string> WithPreset(std::span<const std::string> args, platform::SettingsLocation& settings) {
  // Both "--preset NAME" and "--preset=NAME" are found, and the last one wins. Scanning stops at
  // "--". Only the command line itself is scanned, never the preset's own arguments.
  std::string preset, settingsPath;
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    for (const std::string option : {"--preset", "--settings"}) {
      std::string value;
      if (args[i] == option && i + 1 < args.size()) value = args[i + 1];
      else if (args[i].rfind(option + "=", 0) == 0) value = args[i].substr(option.size() + 1);
      else continue;
      (option == "--preset" ? preset : settingsPath) = value;
    }
  }
  settings = settingsPath.empty() ? platform::LocateSettings() : platform::SettingsAt(settingsPath);
  std::vector<std::string> all;
  // The preset's arguments go first, and Parse applies options in order, so any option the command
  // line repeats replaces the preset's value.
  if (!preset.empty()) {
    const auto loaded = LoadPreset(settings.readPath, preset);
    if (!loaded) throw UsageError("no preset '" + preset + "' in the settings file " + settings.readPath);
    all = *loaded;
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// What a --save-preset keeps of an option, under its preset key.
enum class Keep {
  No,
  Value,      // the value as given; an empty one is no setting
  On,         // a flag: "on"
  Off,        // its --no- form: "off"
  Appended,   // repeatable: the values joined by tabs
  ValueOrOn,  // the value as given, or "on" when none was
};

using ApplyOption = void (*)(Request& request, const std::string& value);

// One row per option of `stamp`: how it is spelled, what its value does to
// the request, and what a preset keeps of it.
struct StampOption {
  // The index of a row in kStampOptions is also the index of its rule in StampRules(), which is
  // how Parse finds the row for each ParsedOption.
  OptionRule rule;
  ApplyOption apply;
  std::string_view presetKey = {};
  Keep keep = Keep::No;
};

// A failed lookup leaves mark.position empty, and the throw ends the run.
void ApplyPosition(Request& request, const std::string& text) {
  stamping::MarkOptions& mark = request.options.mark;
  mark.position = stamping::AnchorFromName(text);
  if (!mark.position)
    throw UsageError("--position is one of top-left, top, top-right, left, center, right, bottom-left, bottom, "
                     "bottom-right; got '" + text + "'");
}

void ApplySize(Request& request, const std::string& text) {
  const auto size = LengthIn(text, 100, 10000, false);
  if (!size) throw UsageError("--size expects P% (above 0, at most 100) or Npx (1 to 10000), got '" + text + "'");
  request.options.mark.size = *size;
}

// One trailing "%" is dropped, so "50%" and "50" both mean 50.
void ApplyOpacity(Request& request, const std::string& value) {
  std::string text = value;
  if (!text.empty() && text.back() == '%') text.pop_back();
  int& opacity = request.options.mark.opacity;
  if (!ParseInt(text, opacity) || opacity < 1 || opacity > 100)
    throw UsageError("--opacity expects a percentage from 1 to 100, got '" + text + "'");
}

void ApplyName(Request& request, const std::string& text) {
  std::string error;
  const auto checked = CheckNameTemplate(text, error);
  if (!checked) throw UsageError(error);
  request.nameTemplate = *checked;
}

// A name that is empty or contains '[', ']' or a new line is refused.
void ApplySavePreset(Request& request, const std::string& name) {
  request.savePreset = name;
  if (name.empty() || name.find_first_of("[]\n") != std::string::npos)
    throw UsageError("--save-preset needs a name without brackets");
}

void ApplyColor(Request& request, const std::string& text) {
  if (!ParseColor(text, request.options.textColor)) throw UsageError("unknown colour '" + text + "'");
}

// The quality becomes an ordinary "JpegQuality=N" parameter, added among the --param assignments
// in command-line order. It also forces a full re-encode. This row has no preset key, so
// --save-preset does not keep it.
void ApplyQuality(Request& request, const std::string& text) {
  int quality = 0;
  if (!ParseInt(text, quality) || quality < 1 || quality > 100)
    throw UsageError("--quality expects a JPEG quality from 1 to 100, got '" + text + "'");
  request.params.push_back(ParseParam("JpegQuality=" + text));
  request.fullReencode = true;  // a quality only means something when every block is coded again
}

void ApplyPage(Request& request, const std::string& text) {
  if (!ParseInt(text, request.imageIndex) || request.imageIndex < 0)
    throw UsageError("--page expects a frame number from 0, got '" + text + "'");
}

// Case-insensitive: "Object" and "RASTER" both work.
void ApplyMode(Request& request, const std::string& value) {
  const std::string mode = Lower(value);
  if (mode != "object" && mode != "raster") throw UsageError("--mode is 'object' or 'raster', got '" + mode + "'");
  request.options.useObjects = mode == "object";
}

// A --font without a size sets fontPoints to 0, replacing any size given by an earlier --font.
void ApplyFont(Request& request, const std::string& text) {
  const FontChoice font = ParseFont(text);
  stamping::StampOptions& o = request.options;
  o.fontFamily = font.family;
  o.fontPoints = font.points;
  o.bold = font.bold;
  o.italic = font.italic;
}

// ".PNG" becomes "png", so --format matches the extension form used elsewhere ("x." + format).
void ApplyFormat(Request& request, const std::string& value) {
  request.format = Lower(value);
  if (!request.format.empty() && request.format[0] == '.') request.format.erase(0, 1);
}

void ApplyShard(Request& request, const std::string& text) {
  request.shard = ParseShard(text);
  if (!request.shard) throw UsageError("--shard expects I/N with 0 <= I < N (e.g. 0/4), got '" + text + "'");
}

void ApplyJobs(Request& request, const std::string& text) {
  if (!ParseInt(text, request.jobs) || request.jobs < 1 || request.jobs > 256)
    throw UsageError("-j expects a number of jobs from 1 to 256, got '" + text + "'");
}

void ApplyMaxMemory(Request& request, const std::string& text) {
  const std::optional<std::uint64_t> bytes = ParseByteSize(text);
  if (!bytes) throw UsageError("--max-memory expects a size in bytes, or with K, M or G, got '" + text + "'");
  request.maxMemory = *bytes;
}

void ApplyMaxFailures(Request& request, const std::string& text) {
  if (!ParseInt(text, request.maxFailures) || request.maxFailures < 0)
    throw UsageError("--max-failures expects a count from 0 (never stop), got '" + text + "'");
}

// The member pointer is a template argument, so each flag gets its own captureless function that
// fits the ApplyOption function-pointer type.
template <bool Request::*Member>
void SetFlag(Request& request, const std::string&) {
  request.*Member = true;
}

// On selects the value, so "--shadow" and "--no-shadow" are two instantiations over the same
// member.
template <bool stamping::StampOptions::*Member, bool On>
void SetLook(Request& request, const std::string&) {
  request.options.*Member = On;
}

// Builds a row for an option that takes no value; rows without a presetKey are never saved to a
// preset.
constexpr StampOption Flag(std::string_view name, char shortName, ApplyOption apply, std::string_view presetKey = {},
                           Keep keep = Keep::No) {
  return {{name, shortName, Takes::Nothing}, apply, presetKey, keep};
}

// Builds a row for an option that requires a value.
constexpr StampOption Valued(std::string_view name, char shortName, ApplyOption apply, std::string_view presetKey = {},
                             Keep keep = Keep::No) {
  return {{name, shortName, Takes::Value}, apply, presetKey, keep};
}

// Row order is significant, because Parse indexes this array by rule number. "color" and "colour"
// share the preset key "color", so a preset holds one colour. The paired --x and --no-x rows share
// a key as well, so whichever comes last is what gets saved.
const StampOption kStampOptions[] = {
    {{"text", 0, Takes::Value},
     [](Request& r, const std::string& v) {
       r.options.text = v;
       r.textGiven = true;
     },
     "text", Keep::Value},
    Valued("color", 0, ApplyColor, "color", Keep::Value),
    Valued("colour", 0, ApplyColor, "color", Keep::Value),
    Flag("shadow", 0, SetLook<&stamping::StampOptions::softShadow, true>, "shadow", Keep::On),
    Flag("no-shadow", 0, SetLook<&stamping::StampOptions::softShadow, false>, "shadow", Keep::Off),
    Flag("antialias", 0, SetLook<&stamping::StampOptions::antialias, true>, "antialias", Keep::On),
    Flag("no-antialias", 0, SetLook<&stamping::StampOptions::antialias, false>, "antialias", Keep::Off),
    Flag("frame", 0, SetLook<&stamping::StampOptions::addFrame, true>, "frame", Keep::On),
    Flag("no-frame", 0, SetLook<&stamping::StampOptions::addFrame, false>, "frame", Keep::Off),
    Flag("in-margin", 0, SetLook<&stamping::StampOptions::inMargin, true>, "in-margin", Keep::On),
    Flag("no-in-margin", 0, SetLook<&stamping::StampOptions::inMargin, false>, "in-margin", Keep::Off),
    Valued("mode", 0, ApplyMode, "mode", Keep::Value),
    Valued("font", 0, ApplyFont, "font", Keep::Value),
    Valued("position", 0, ApplyPosition, "position", Keep::Value),
    Valued("margin", 0, [](Request& r, const std::string& v) { ParseMargin(v, r.options.mark); }, "margin",
             Keep::Value),
    Valued("size", 0, ApplySize, "size", Keep::Value),
    Valued("opacity", 0, ApplyOpacity, "opacity", Keep::Value),
    Valued("outline", 0, [](Request& r, const std::string& v) { ParseOutline(v, r.options.mark); }, "outline",
             Keep::Value),
    {{"tile", 0, Takes::MaybeValue, LooksLikeTileValue},
     [](Request& r, const std::string& v) { ParseTile(v, r.options.mark); },
     "tile", Keep::ValueOrOn},
    Flag("set-copyright", 0, SetFlag<&Request::setCopyright>, "set-copyright", Keep::On),
    Valued("name", 0, ApplyName, "name", Keep::Value),
    Valued("format", 0, ApplyFormat, "format", Keep::Value),
    Valued("param", 'p', [](Request& r, const std::string& v) { r.params.push_back(ParseParam(v)); }, "param",
             Keep::Appended),
    Valued("output", 'o', [](Request& r, const std::string& v) { r.output = v; }),
    Valued("out-dir", 0, [](Request& r, const std::string& v) { r.outDir = v; }),
    Flag("overwrite", 0, SetFlag<&Request::overwrite>),
    Valued("quality", 0, ApplyQuality),
    Flag("full-reencode", 0, SetFlag<&Request::fullReencode>),
    Flag("allow-damaged", 0, SetFlag<&Request::allowDamaged>),
    Valued("page", 0, ApplyPage),
    Valued("jobs", 'j', ApplyJobs),
    Valued("max-memory", 0, ApplyMaxMemory),
    Valued("max-failures", 0, ApplyMaxFailures),
    Flag("verbose", 'v', SetFlag<&Request::verbose>),
    Flag("recursive", 'r', SetFlag<&Request::recursive>),
    Flag("skip-existing", 0, SetFlag<&Request::skipExisting>),
    Flag("dry-run", 'n', SetFlag<&Request::dryRun>),
    Flag("json", 0, SetFlag<&Request::json>),
    Flag("quiet", 'q', SetFlag<&Request::quiet>),
    Valued("files-from", 0, [](Request& r, const std::string& v) { r.filesFrom = v; }),
    Flag("null", 0, SetFlag<&Request::nullSeparated>),
    Valued("shard", 0, ApplyShard),
    // Read ahead of the other options (WithPreset), before this parse.
    Valued("preset", 0, [](Request&, const std::string&) {}),
    Valued("save-preset", 0, ApplySavePreset),
    Valued("settings", 0, [](Request& r, const std::string& v) { r.settingsPath = v; }),
};

// Keeps what a preset can hold of an option as given.
void RememberForPreset(PresetValues& values, const StampOption& option, const std::string& given) {
  // Called right after the option is applied, in command-line order, so the preset's arguments
  // placed ahead by WithPreset are recorded too: saving under a new name while using --preset
  // carries the old preset's values along. For example "--shadow --no-shadow" leaves "shadow" =
  // "off", and "-p A=1 -p B=2" leaves "param" = "A=1<tab>B=2".
  if (option.keep == Keep::No) return;
  const std::string key(option.presetKey);
  switch (option.keep) {
    case Keep::No: break;
    case Keep::On: values[key] = "on"; break;
    case Keep::Off: values[key] = "off"; break;
    case Keep::ValueOrOn: values[key] = given.empty() ? "on" : given; break;
    case Keep::Appended: {
      std::string& joined = values[key];
      joined += (joined.empty() ? "" : "\t") + given;
      break;
    }
    case Keep::Value:
      if (given.empty()) values.erase(key);  // an empty value is no setting; the preset would not give it back
      else values[key] = given;
      break;
  }
}

std::span<const OptionRule> StampRules() {
  // Built on the first call from the table, in the same order, and kept for the life of the
  // process; a function-local static is initialised once even if several threads call this.
  static const std::vector<OptionRule> rules = [] {
    std::vector<OptionRule> all;
    for (const StampOption& option : kStampOptions) all.push_back(option.rule);
    return all;
  }();
  return rules;
}

// Options are applied in the order ParseArgs gives them, and the checks below see only the command
// line: --files-from entries are read later in RunStamp.
Request Parse(std::span<const std::string> args) {
  const ParsedArgs parsed = ParseArgs(args, StampRules(), "stamp");
  Request request;
  request.files = parsed.positional;
  for (const ParsedOption& given : parsed.options) {
    const StampOption& option = kStampOptions[given.rule];
    option.apply(request, given.value);
    RememberForPreset(request.presetValues, option, given.value);
  }
  CheckStudioRequest(request);
  // A --save-preset alone, with no FILE, is allowed; RunStamp then saves and stops.
  if (request.files.empty() && request.filesFrom.empty() && request.savePreset.empty())
    throw UsageError("stamp needs at least one FILE");
  // "-" as a FILE and "--files-from -" both read standard input, so "stamp - --files-from -"
  // counts 2 and is refused.
  const auto stdinUses = std::count(request.files.begin(), request.files.end(), kStandardStream) +
                         (request.filesFrom == kStandardStream ? 1 : 0);
  if (stdinUses > 1) throw UsageError("standard input ('-') can be read only once");
  if (request.output == kStandardStream && request.json)
    throw UsageError("-o - writes the picture to standard output, where --json would go too");
  if (request.nullSeparated && request.filesFrom.empty()) throw UsageError("--null describes a --files-from list");
  // Only the FILEs given on the command line count here, so "-o out.jpg --files-from list" with no
  // positional FILE is refused.
  if (!request.output.empty() && request.files.size() != 1) throw UsageError("-o names one output: give one FILE");
  if (!request.output.empty() && !request.outDir.empty()) throw UsageError("use either -o or --out-dir");
  return request;
}

// Draws a one-line bar on standard error only when it is a terminal, redrawing in place with '\r'.
class ProgressBar {
 public:
  ProgressBar(std::ostream& err, int total, bool wanted)
      : err_(err), total_(total), enabled_(wanted && isatty(STDERR_FILENO) == 1) {}
  void Update(int done) {
    if (!enabled_) return;
    constexpr int kWidth = 30;
    // For example 5 of 20 done gives 5 * 30 / 20 = 7 '#' characters; a total of 0 shows a full bar
    // rather than dividing by zero.
    const int filled = total_ > 0 ? done * kWidth / total_ : kWidth;
    err_ << "\r[" << std::string(std::size_t(filled), '#') << std::string(std::size_t(kWidth - filled), ' ') << "] "
         << done << '/' << total_ << std::flush;
  }
  void Clear() {
    // Blanks 50 columns, which covers the 30-column bar plus its brackets and counts, so messages
    // printed next start on a clean line.
    if (enabled_) err_ << '\r' << std::string(50, ' ') << '\r' << std::flush;
  }

 private:
  std::ostream& err_;
  int total_;
  bool enabled_;
};

// Lists what a run would write; true when some file would fail.
bool DryRun(const Request& request, const WalkResult& walk, const std::vector<std::string>& outputs,
            std::ostream& out) {
  // Checks each planned output with the same tests a real run would apply first: --skip-existing
  // takes precedence over an existing file, then an existing file without --overwrite is refused,
  // then an extension with no writer is refused. The result feeds the dry run's exit status.
  bool anyFails = false;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    FileOutcome planned;
    planned.input = walk.files[i].path;
    planned.output = outputs[i];
    planned.status = FileStatus::Planned;
    planned.route = Route::None;  // decided only when the file is read
    std::error_code ec;
    // An error while checking existence (ec set) counts as "does not exist", so the file is listed
    // as planned.
    const bool exists = fs::exists(planned.output, ec);
    if (exists && request.skipExisting) {
      planned.status = FileStatus::Skipped;
    } else if (exists && !request.overwrite) {
      planned.status = FileStatus::Failed;
      planned.error = {FailureKind::Refused, planned.output, "exists (use --overwrite to replace it)"};
    } else if (image::ImageIO::SaveFormatFor(planned.output) == 0) {
      planned.status = FileStatus::Failed;
      planned.error = {FailureKind::Refused, planned.output, "no writer for extension '" + image::ExtensionOf(planned.output) + "'"};
    }
    anyFails = anyFails || planned.status == FileStatus::Failed;
    if (request.json)
      out << OutcomeJson(planned) << '\n';
    else
      out << planned.input << " -> " << planned.output
          << (planned.status == FileStatus::Skipped ? " (exists; skipped)" : "")
          << (planned.error.empty() ? "" : " (would fail: " + planned.error.Text() + ")") << '\n';
  }
  return anyFails;
}

// The font system, and the batch's font resolved once so its warnings are
// said once.
bool StartFonts(const stamping::StampOptions& options, std::ostream& err) {
  // Runs on the main thread. One probe Stamper is prepared with the batch's options, so the font
  // is resolved and its warnings are printed once, not once per worker.
  try {
    if (!platform::StartFontSystem()) {
      err << "lumastamp: cannot start the font system needed to draw text\n";
      return false;
    }
    stamping::Stamper probe(options);
    std::string error;
    if (!probe.Prepare(error)) {
      err << "lumastamp: " << error << '\n';
      return false;
    }
    for (const std::string& warning : probe.Warnings()) err << "lumastamp: warning: " << warning << '\n';
    return true;
  } catch (const std::exception& e) {  // the workers must hear of it either way
    err << "lumastamp: cannot start the font system: " << e.what() << '\n';
    return false;
  }
}

}  // namespace

// Tries a named colour first, then "#RRGGBB", then "0x" with up to 8 hex digits, then "R,G,B" with
// each part from 0 to 255. For example "#ff8000" parses to 0xFF8000 and splits into red 0xFF,
// green 0x80, blue 0x00.
bool ParseColor(const std::string& text, platform::ColorValue& color) {
  if (const std::optional<platform::ColorValue> named = platform::ColorByName(text)) {
    color = *named;
    return true;
  }
  const std::string key = Lower(text);
  int value = 0;
  if (key.size() == 7 && key[0] == '#' && ParseInt(key.substr(1), value, 16)) {
    color = platform::MakeColor(std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value));
    return true;
  }
  // The number goes to ColorValue unchanged, so its byte order is ColorValue's (the help text
  // shows 0xBBGGRR). The top byte may only be 0 or 0xFF.
  if (key.size() > 2 && key.rfind("0x", 0) == 0 && key.size() <= 10) {
    unsigned long v = 0;
    try {
      std::size_t used = 0;
      v = std::stoul(key.substr(2), &used, 16);
      if (used != key.size() - 2) return false;
    } catch (const std::exception&) {
      return false;
    }
    if ((v >> 24) != 0 && (v >> 24) != 0xFF) return false;
    color = platform::ColorValue(v);
    return true;
  }
  std::stringstream parts(key);
  std::string part;
  int rgb[3], n = 0;
  while (std::getline(parts, part, ',')) {
    // A fourth part fails at n == 3 before it is stored, so rgb is never written past its end.
    if (n == 3 || !ParseInt(part, rgb[n]) || rgb[n] < 0 || rgb[n] > 255) return false;
    ++n;
  }
  if (n != 3) return false;
  color = platform::MakeColor(std::uint8_t(rgb[0]), std::uint8_t(rgb[1]), std::uint8_t(rgb[2]));
  return true;
}

// Empty when the settings file has no entry, and the Stamper then works with an empty text.
std::string DefaultStampText(const std::string& settingsPath) {
  return platform::IniFile(settingsPath).ReadText("Copyright Form", "Copyright", "");
}

void PrintStampHelp(std::ostream& s) {
  // This text is written by hand, not generated from kStampOptions, so it has to be updated
  // separately when an option changes.
  s << "Usage: lumastamp stamp [options] FILE...\n"
       "  --text TEXT            the notice (default: the copyright text of the settings file,\n"
       "                         else the mode's fallback text)\n"
       "  --color COLOUR         yellow (default), white, #RRGGBB, R,G,B, 0xBBGGRR, btnface ...\n"
       "  --shadow/--no-shadow   soft shadow under object text (default on)\n"
       "  --antialias/--no-antialias  smooth merge (default on)\n"
       "  --frame/--no-frame     enlarge the canvas by 80 pixels a side and draw rings (default off)\n"
       "  --in-margin/--no-in-margin  notice along the bottom (default) or at the top left\n"
       "  --mode object|raster   text object merged into the picture (default), or a text layer\n"
       "  --font \"Family,Size[,bold][,italic]\"  (default Times New Roman, sized to the notice)\n"
       "  -o OUT                 output for a single FILE\n"
       "  --out-dir DIR          outputs in DIR under the input names\n"
       "  --format EXT           output format by extension (default: the input's)\n"
       "  --param Name=Value     save setting of the parameter record (repeatable)\n"
       "  --overwrite            replace existing outputs (the input too, when named as the output)\n"
       "  --quality N            JPEG quality 1..100 of the output; codes the whole picture again\n"
       "  --full-reencode        JPEG to JPEG: decode and code the whole picture instead of only\n"
       "                         the blocks under the notice (the default keeps every other block)\n"
       "  --page N               stamp frame, page or icon image N (from 0) of each file\n"
       "  -j N                   stamp N files at a time (default: one per CPU this process\n"
       "                         may use, after its affinity and its cgroup's CPU quota)\n"
       "  --max-memory BYTES     start a file only when its estimated memory fits beside the\n"
       "                         files running (K, M, G; default half of the memory available)\n"
       "  --max-failures N       stop after N files in a row fail writing for one cause, such\n"
       "                         as a full disk (default 10; 0 never stops)\n"
       "  -v, --verbose          say how many files and jobs the run has\n"
       "  -q, --quiet            no progress bar and no summary line (the summary goes to\n"
       "                         standard error)\n"
       "Placement and look (any of these draws the notice at the chosen place, upright as the\n"
       "picture is shown by its EXIF orientation):\n"
       "  --position ANCHOR      top-left, top, top-right, left, center, right, bottom-left,\n"
       "                         bottom, bottom-right\n"
       "  --margin X[,Y]         distance from the edges, pixels or % of the side (default 2%)\n"
       "  --size P%|Npx          text height: % of the shorter side, or pixels\n"
       "  --opacity P            1 to 100 (default 100)\n"
       "  --outline W[,COLOUR]   outline of W pixels (default colour black)\n"
       "  --tile [ANGLE][,GAP]   repeat the notice across the picture (default 30 degrees)\n"
       "Text fields in --text: {year} {date} {author} {copyright} {camera} {lens} {filename}\n"
       "  {width} {height}; {author|Studio X} gives a default; {{ and }} are braces.\n"
       "  --set-copyright        also write the notice into EXIF, IPTC and XMP (JPEG, TIFF)\n"
       "Files and runs:\n"
       "  --recursive, -r        walk folders given as FILE (needs --out-dir; keeps sub-folders)\n"
       "  --name TEMPLATE        output names, e.g. \"{stem}-stamped.{ext}\"\n"
       "  --skip-existing        leave existing outputs alone\n"
       "  --allow-damaged        write what decoded from a damaged source (still warned about)\n"
       "  --dry-run, -n          list what would be written, write nothing\n"
       "  --json                 one JSON object per file on standard output; status stamped,\n"
       "                         skipped, skipped-too-small or failed\n"
       "  --files-from FILE      also stamp the paths listed in FILE, one a line ('-': standard\n"
       "                         input); missing ones are reported and the rest stamped\n"
       "  --null                 the --files-from list is separated by NUL bytes\n"
       "  --shard I/N            take only part I (0 to N-1) of N of the inputs, chosen by a\n"
       "                         stable hash of each path after --recursive and --files-from,\n"
       "                         so N tasks given the same inputs stamp each file once\n"
       "  --preset NAME          options saved under NAME (the command line wins)\n"
       "  --save-preset NAME     save this command's options under NAME\n"
       "  --settings FILE        the settings file for presets and the default text (default:\n"
       "                         lumastamp.ini beside the program when it exists, else\n"
       "                         $XDG_CONFIG_HOME/lumastamp/lumastamp.ini, ~/.config by default,\n"
       "                         with /etc/xdg/lumastamp/lumastamp.ini as the system's defaults)\n"
       "Without -o/--out-dir the output is NAME-stamped.EXT beside the input. A source whose\n"
       "format cannot be written (DICOM, metafiles, cursors) is written as PNG unless --format\n"
       "or -o says otherwise. FILE '-' reads the picture from standard input (its type from its\n"
       "content) and needs -o; '-o -' writes standard output, in the --format given (default:\n"
       "the input's). Each input's type comes from its content; a name that disagrees is warned\n"
       "about.\n";
}

namespace {

// --files-from: the listed paths join the command line's FILEs.
std::vector<std::string> ReadFileList(const Request& request, std::istream& in) {
  // The whole list is read before splitting. The file is opened in binary mode, so NUL separators
  // and any '\r' bytes reach SplitFileList unchanged.
  std::string text;
  if (request.filesFrom == kStandardStream) {
    const std::vector<std::uint8_t> bytes = ReadAll(in);
    text.assign(bytes.begin(), bytes.end());
  } else {
    std::ifstream file(request.filesFrom, std::ios::binary);
    if (!file) throw UsageError("--files-from: cannot read '" + request.filesFrom + "'");
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return SplitFileList(text, request.nullSeparated);
}

// A source whose format has no writer (DICOM, metafiles, cursors) is
// written as PNG, lossless and with its alpha, unless the user chose a
// format or an output; the run says so once. Returns the extensions.
std::set<std::string> FallBackToPng(const Request& request, std::vector<std::string>& outputs) {
  // Nothing is replaced when --format or -o was given: the user's choice stands, and an output
  // with no writer fails later. Extensions no format knows at all are left alone too. For example
  // "a-stamped.X", where X is readable but has no writer, becomes "a-stamped.png".
  std::set<std::string> replaced;
  if (!request.format.empty() || !request.output.empty()) return replaced;
  for (std::string& output : outputs) {
    const std::string ext = image::ExtensionOf(output);
    if (ext.empty() || image::ImageIO::FindFileFormat(ext) == nullptr) continue;
    if (image::ImageIO::SaveFormatFor(output) != 0) continue;
    output = fs::path(output).replace_extension(".png").string();
    replaced.insert(ext);
  }
  return replaced;
}

// Outcomes of a picture that came through a scratch file speak of "-".
void NameStandardStreams(FileOutcome& outcome, const std::string& scratchInput, const std::string& scratchOutput) {
  // Applied to each field and message, so users see "-" rather than the scratch folder's paths.
  const auto rename = [](std::string& text, const std::string& from) {
    // Skipping an empty path is required: find("") matches at 0 every time, and the loop would
    // never end.
    if (from.empty()) return;
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), kStandardStream);
  };
  for (std::string* text : {&outcome.input, &outcome.output, &outcome.error.file, &outcome.error.reason}) {
    rename(*text, scratchInput);
    rename(*text, scratchOutput);
  }
  for (std::string& message : outcome.messages) {
    rename(message, scratchInput);
    rename(message, scratchOutput);
  }
}

}  // namespace

// The same command, reading standard input from std::cin.
int RunStamp(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return RunStamp(args, std::cin, out, err);
}

// Exit statuses: 0 when everything is done, 2 for usage errors and output clashes, 1 for other
// failures; a status from BatchControl's signal handling replaces all of these.
int RunStamp(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err) {
  Request request;
  platform::SettingsLocation settings;
  std::optional<ScratchFolder> scratch;
  std::string scratchInput, scratchOutput;
  try {
    // --help counts only as the first argument; anywhere else it goes to the option parser.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      PrintStampHelp(out);
      return 0;
    }
    request = Parse(WithPreset(args, settings));
    // Formats are registered before --format is checked, because SaveFormatFor relies on them. The
    // "x." name tests whether a file with that extension could be written.
    formats::InitializeFormats();
    if (!request.format.empty() && image::ImageIO::SaveFormatFor("x." + request.format) == 0)
      throw UsageError("--format '" + request.format + "' names no format that can be written (see 'lumastamp formats')");
    if (!request.filesFrom.empty()) {
      std::vector<std::string> listed = ReadFileList(request, in);
      request.files.insert(request.files.end(), listed.begin(), listed.end());
      // A list that turns out empty is an error only when the run is not just saving a preset.
      if (request.files.empty() && request.savePreset.empty())
        throw UsageError("--files-from '" + request.filesFrom + "' lists no files");
    }
    const bool fromStdin = std::find(request.files.begin(), request.files.end(), kStandardStream) != request.files.end();
    if (fromStdin && request.output.empty())
      throw UsageError("standard input needs -o OUT (or -o - for standard output)");
    // One scratch folder serves both standard streams; it lives until RunStamp returns.
    if (fromStdin || request.output == kStandardStream) scratch.emplace();
    if (fromStdin) {
      // The picture's type comes from its bytes, so the scratch name gets a matching extension,
      // for example "stdin.png" for PNG data. Every "-" in the FILE list then points at that one
      // scratch file.
      const std::vector<std::uint8_t> bytes = ReadAll(in);
      const std::string ext = ExtensionByContent(bytes);
      if (ext.empty()) {
        err << "lumastamp: -: not a picture format this program reads\n";
        return 1;
      }
      scratchInput = scratch->PathOf("stdin." + ext);
      if (!WriteFile(scratchInput, bytes)) throw std::runtime_error("cannot save standard input to " + scratchInput);
      std::replace(request.files.begin(), request.files.end(), std::string(kStandardStream), scratchInput);
    }
    // The output's extension is --format if given, else the single input's extension, else "png"
    // when neither can be written. request.format is set as well, so later steps write that format
    // into the scratch file.
    if (request.output == kStandardStream) {
      std::string ext = request.format;
      if (ext.empty() && request.files.size() == 1) ext = image::ExtensionOf(request.files[0]);
      if (image::ImageIO::SaveFormatFor("x." + ext) == 0) ext = "png";
      request.format = ext;
      scratchOutput = scratch->PathOf("stdout." + ext);
      request.output = scratchOutput;
    }
  } catch (const UsageError& e) {
    err << "lumastamp: " << e.what() << "\nTry 'lumastamp stamp --help'.\n";
    return 2;
  } catch (const std::exception& e) {
    err << "lumastamp: " << e.what() << '\n';
    return 1;
  }
  // The preset is saved before any stamping, so it is kept even if every file later fails.
  if (!request.savePreset.empty()) {
    std::string error;
    if (!SavePreset(settings, request.savePreset, request.presetValues, error)) {
      err << "lumastamp: cannot save preset '" << request.savePreset << "': " << error << '\n';
      return 1;
    }
    if (request.files.empty()) {
      out << "saved preset '" << request.savePreset << "' in " << settings.writePath << '\n';
      return 0;
    }
  }
  // The settings file's text is a plain notice; only --text is a template.
  if (!request.textGiven) request.options.text = DefaultStampText(settings.readPath);
  else if (!request.textTemplate->HasFields()) request.options.text = request.textTemplate->Expand({});
  // Sharding happens after the walk, so --recursive and --files-from inputs are split too, as the
  // help text promises.
  WalkResult walk = CollectInputs(request.files, request.recursive, request.outDir);
  if (!walk.usageError.empty()) {
    err << "lumastamp: " << walk.usageError << "\nTry 'lumastamp stamp --help'.\n";
    return 2;
  }
  if (request.shard)
    std::erase_if(walk.files, [&](const WalkedFile& file) { return !InShard(file.path, *request.shard); });
  // Input problems are printed but do not stop the run; they only make the exit status 1.
  for (const std::string& problem : walk.problems) err << problem << '\n';
  const OutputRule rule{request.output, request.outDir, request.format, request.nameTemplate};
  std::vector<std::string> outputs;
  for (const WalkedFile& file : walk.files) outputs.push_back(OutputFor(rule, file));
  if (const std::set<std::string> replaced = FallBackToPng(request, outputs); !replaced.empty()) {
    std::string list;
    for (const std::string& ext : replaced) list += (list.empty() ? "." : ", .") + ext;
    err << "lumastamp: note: " << list << " pictures cannot be written in their own format; writing PNG "
        << "(--format chooses another)\n";
  }
  // Checked before anything is written, so two inputs mapped to one output never overwrite each
  // other.
  if (const std::string clash = FindOutputClash(walk.files, outputs); !clash.empty()) {
    err << "lumastamp: " << clash << "; nothing was written\n";
    return 2;
  }
  // A dry run fails (status 1) when a listed file would fail or the walk reported problems.
  if (request.dryRun) return DryRun(request, walk, outputs, out) || !walk.problems.empty() ? 1 : 0;
  // Made once, before the first file: a folder that vanishes later fails
  // the files meant for it instead of being made again.
  if (!request.outDir.empty()) {
    std::error_code ec;
    // Errors are ignored here; a folder that could not be made shows up as a failure of each file
    // meant for it.
    fs::create_directories(request.outDir, ec);
    std::set<fs::path> folders;
    for (const std::string& output : outputs) folders.insert(fs::path(output).parent_path());
    for (const fs::path& folder : folders) fs::create_directories(folder, ec);
  }

  const auto start = std::chrono::steady_clock::now();
  const int total = int(walk.files.size());
  const int cpus = platform::UsableCpus();
  // Never more threads than files: 8 usable CPUs and 3 files give 3 jobs, and 0 files start no
  // worker.
  const int jobs = std::min(request.jobs > 0 ? request.jobs : cpus, total);
  if (request.verbose)
    err << "lumastamp: " << total << " file" << (total == 1 ? "" : "s") << ", " << jobs << " job"
        << (jobs == 1 ? "" : "s") << " (" << cpus << " usable CPU" << (cpus == 1 ? "" : "s") << ")\n";
  // next is the shared work index: each worker's next++ hands out every file index exactly once.
  // The other counters feed the summary and the exit status.
  std::atomic<int> next{0}, done{0}, failed{0}, skipped{0};
  std::mutex outputLock;
  ProgressBar bar(err, request.quiet ? 0 : total, !request.quiet);
  BatchControl control(request.maxMemory ? request.maxMemory : DefaultMemoryLimit(), request.maxFailures,
                       std::size_t(total));
  // The toolkit starts on this thread (it insists on the main one) while
  // the workers read their first files; they wait for it only to measure
  // and draw the notice, and report nothing before it is up.
  std::promise<bool> fontsStarted;
  // Each worker has its own Stamper and its own copy of the shared future, so every worker can
  // wait on and read the font result.
  auto worker = [&, fonts = fontsStarted.get_future().share()] {
    const BatchControl::Worker counted(control);
    stamping::Stamper stamper(request.options);
    for (int i = next++; i < total && !control.Stopping(); i = next++) {
      StampJob job;
      job.input = walk.files[std::size_t(i)].path;
      job.output = outputs[std::size_t(i)];
      job.skipExisting = request.skipExisting;
      job.setCopyright = request.setCopyright;
      if (request.textTemplate && request.textTemplate->HasFields()) job.textTemplate = &*request.textTemplate;
      job.overwrite = request.overwrite;
      job.imageIndex = request.imageIndex;
      job.params = request.params;
      job.fullReencode = request.fullReencode;
      job.allowDamaged = request.allowDamaged;
      job.fontsReady = fonts;
      const std::optional<FileOutcome> ran =
          control.Run(job, request.options, [&](const std::optional<image::IOParams>& header) {
            return StampFile(stamper, job, header);
          });
      if (!ran) break;  // stopped while waiting for memory
      FileOutcome outcome = *ran;
      if (!fonts.get()) return;  // the run failed as a whole; nothing was written
      NameStandardStreams(outcome, scratchInput, scratchOutput);
      // Everything after this point is serialised: standard error and output lines, counters,
      // Finished and the progress bar, so lines from different files never interleave.
      std::lock_guard<std::mutex> lock(outputLock);
      // The bar is erased first so messages do not print over it; the next Update draws it again.
      if (!outcome.messages.empty()) bar.Clear();
      for (const std::string& message : outcome.messages) err << message << '\n';
      if (request.json) out << OutcomeJson(outcome) << '\n';
      if (!outcome.ok) ++failed;
      if (outcome.status == FileStatus::Skipped) ++skipped;
      control.Finished(std::size_t(i), outcome, err);
      bar.Update(++done);
    }
  };
  std::vector<std::thread> threads;
  // The workers start before the fonts, so they can read their first files while StartFonts runs.
  for (int j = 0; j < jobs; ++j) threads.emplace_back(worker);
  const bool fontsOk = StartFonts(request.options, err);
  if (fontsOk) bar.Update(0);
  // Called on every path after the threads exist; without it, workers waiting on the future would
  // never return.
  fontsStarted.set_value(fontsOk);
  const bool workersEnded = control.WaitForWorkers(jobs);
  // Files still running after a stop's grace are abandoned: their
  // temporary files go, the report is made, and the process ends at once.
  std::unique_lock<std::mutex> abandoning(outputLock, std::defer_lock);
  if (workersEnded) {
    for (std::thread& t : threads) t.join();
  } else {
    abandoning.lock();
    image::PendingFile::AbandonAll();
  }
  // Checked only after the workers have ended or been abandoned, so no file is being stamped when
  // this returns.
  if (!fontsOk) return 1;
  bar.Clear();
  std::vector<std::string> inputs;
  for (const WalkedFile& file : walk.files) inputs.push_back(file.path);
  control.ReportStop(inputs, err);
  // The scratch output is copied to standard output only when no file failed, so a failed stamp
  // never emits a partial picture.
  if (!scratchOutput.empty() && failed == 0 && !CopyFileTo(scratchOutput, out)) {
    err << "lumastamp: -: cannot write to standard output\n";
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int notDone = int(control.NotDone().size());
  char summary[200];
  // The std::to_string temporaries last until the end of the full expression, so their c_str
  // pointers stay valid for the snprintf call. For example 10 done, 2 failed and 1 skipped prints
  // "stamped 7 of 10 files (1 skipped, 2 failed)". Anything past 200 bytes is truncated.
  std::snprintf(summary, sizeof summary, "stamped %d of %d file%s (%s%s%d failed) in %.2f s",
                done.load() - failed.load() - skipped.load(), total, total == 1 ? "" : "s",
                notDone > 0 ? (std::to_string(notDone) + " not done, ").c_str() : "",
                skipped > 0 ? (std::to_string(skipped.load()) + " skipped, ").c_str() : "", failed.load(), seconds);
  // Standard output holds only the pictures or the per-file objects.
  if (!request.quiet) err << summary << '\n';
  // A status from a caught signal takes precedence; otherwise any failed, not-done file or input
  // problem makes the status 1.
  const int status = control.SignalExitStatus().value_or(failed > 0 || notDone > 0 || !walk.problems.empty() ? 1 : 0);
  if (!workersEnded) {
    out.flush();
    err.flush();
    // Returning would destroy std::thread objects that are still joinable, which calls
    // std::terminate. std::_Exit does not flush the streams, so they are flushed just before.
    std::_Exit(status);
  }
  return status;
}

}  // namespace lumastamp::app

#include "app/stamp_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/stamp_file.h"
#include "app/stamping/stamping.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/io_params.h"
#include "platform/fonts.h"
#include "platform/ini_file.h"

namespace lumastamp::app {

namespace {

namespace fs = std::filesystem;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NamedColor {
  const char* name;
  platform::ColorValue value;
};

// The colour box's standard colours, and the system colours by name.
constexpr NamedColor kColors[] = {
    {"black", 0x000000},     {"maroon", 0x000080},   {"green", 0x008000},   {"olive", 0x008080},
    {"navy", 0x800000},      {"purple", 0x800080},   {"teal", 0x808000},    {"gray", 0x808080},
    {"grey", 0x808080},      {"silver", 0xC0C0C0},   {"red", 0x0000FF},     {"lime", 0x00FF00},
    {"yellow", 0x00FFFF},    {"blue", 0xFF0000},     {"fuchsia", 0xFF00FF}, {"aqua", 0xFFFF00},
    {"white", 0xFFFFFF},     {"moneygreen", 0xC0DCC0}, {"skyblue", 0xF0CAA6}, {"cream", 0xF0FBFF},
    {"medgray", 0xA4A0A0},   {"btnface", platform::kColorButtonFace}, {"window", platform::kColorWindow},
    {"windowtext", platform::kColorWindowText},
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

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

struct FontChoice {
  std::string family;
  int points = 0;
  bool bold = false, italic = false;
};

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
  if (font.family.empty()) throw UsageError("--font needs a family name");
  return font;
}

image::ParamAssignment ParseParam(const std::string& text) {
  std::string error;
  image::ParamAssignment assignment = image::ParseParamAssignment(text, error);
  if (!error.empty()) throw UsageError(error);
  return assignment;
}

struct Request {
  stamping::StampOptions options;
  std::vector<std::string> files;
  std::string output, outDir, format;
  std::vector<image::ParamAssignment> params;
  bool overwrite = false;
  int imageIndex = 0;  // --page: the frame, page or icon image to stamp
  bool textGiven = false;
  int jobs = 0;  // 0: one per core
};

std::string NeedValue(std::span<const std::string> args, std::size_t& i, const std::string& name,
                      const std::optional<std::string>& inline_) {
  if (inline_) return *inline_;
  if (i + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
  return args[++i];
}

Request Parse(std::span<const std::string> args) {
  Request request;
  stamping::StampOptions& o = request.options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      request.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    const std::optional<std::string> inlineValue =
        equals == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(equals + 1));
    auto value = [&] { return NeedValue(args, i, name, inlineValue); };
    auto flag = [&](bool& target, bool on) {
      if (inlineValue) throw UsageError("option '" + name + "' takes no value");
      target = on;
    };
    if (name == "--text") {
      o.text = value();
      request.textGiven = true;
    }
    else if (name == "--color" || name == "--colour") {
      const std::string text = value();
      if (!ParseColor(text, o.textColor)) throw UsageError("unknown colour '" + text + "'");
    } else if (name == "--shadow") flag(o.softShadow, true);
    else if (name == "--no-shadow") flag(o.softShadow, false);
    else if (name == "--antialias") flag(o.antialias, true);
    else if (name == "--no-antialias") flag(o.antialias, false);
    else if (name == "--frame") flag(o.addFrame, true);
    else if (name == "--no-frame") flag(o.addFrame, false);
    else if (name == "--in-margin") flag(o.inMargin, true);
    else if (name == "--no-in-margin") flag(o.inMargin, false);
    else if (name == "--overwrite") flag(request.overwrite, true);
    else if (name == "--page") {
      const std::string text = value();
      if (!ParseInt(text, request.imageIndex) || request.imageIndex < 0)
        throw UsageError("--page expects a frame number from 0, got '" + text + "'");
    }
    else if (name == "--mode") {
      const std::string mode = Lower(value());
      if (mode != "object" && mode != "raster") throw UsageError("--mode is 'object' or 'raster', got '" + mode + "'");
      o.useObjects = mode == "object";
    } else if (name == "--font") {
      const FontChoice font = ParseFont(value());
      o.fontFamily = font.family;
      o.fontPoints = font.points;
      o.bold = font.bold;
      o.italic = font.italic;
    } else if (name == "-o" || name == "--output") request.output = value();
    else if (name == "--out-dir") request.outDir = value();
    else if (name == "--format") {
      request.format = Lower(value());
      if (!request.format.empty() && request.format[0] == '.') request.format.erase(0, 1);
    } else if (name == "--param" || name == "-p") request.params.push_back(ParseParam(value()));
    else if (name == "-j" || name == "--jobs") {
      const std::string text = value();
      if (!ParseInt(text, request.jobs) || request.jobs < 1 || request.jobs > 256)
        throw UsageError("-j expects a number of jobs from 1 to 256, got '" + text + "'");
    } else {
      throw UsageError("unknown option '" + arg + "' for stamp");
    }
  }
  if (request.files.empty()) throw UsageError("stamp needs at least one FILE");
  if (!request.output.empty() && request.files.size() != 1) throw UsageError("-o names one output: give one FILE");
  if (!request.output.empty() && !request.outDir.empty()) throw UsageError("use either -o or --out-dir");
  return request;
}

std::string OutputFor(const Request& request, const std::string& input) {
  if (!request.output.empty()) return request.output;
  fs::path path(input);
  const std::string ext = request.format.empty() ? path.extension().string() : "." + request.format;
  if (!request.outDir.empty()) return (fs::path(request.outDir) / path.stem()).string() + ext;
  return (path.parent_path() / path.stem()).string() + "-stamped" + ext;
}

class ProgressBar {
 public:
  ProgressBar(std::ostream& err, int total) : err_(err), total_(total), enabled_(isatty(STDERR_FILENO) == 1) {}
  void Update(int done) {
    if (!enabled_) return;
    constexpr int kWidth = 30;
    const int filled = total_ > 0 ? done * kWidth / total_ : kWidth;
    err_ << "\r[" << std::string(std::size_t(filled), '#') << std::string(std::size_t(kWidth - filled), ' ') << "] "
         << done << '/' << total_ << std::flush;
  }
  void Clear() {
    if (enabled_) err_ << '\r' << std::string(50, ' ') << '\r' << std::flush;
  }

 private:
  std::ostream& err_;
  int total_;
  bool enabled_;
};

}  // namespace

bool ParseColor(const std::string& text, platform::ColorValue& color) {
  const std::string key = Lower(text);
  for (const NamedColor& named : kColors)
    if (key == named.name || key == std::string("cl") + named.name) {
      color = named.value;
      return true;
    }
  int value = 0;
  if (key.size() == 7 && key[0] == '#' && ParseInt(key.substr(1), value, 16)) {
    color = platform::MakeColor(std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value));
    return true;
  }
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
    if (n == 3 || !ParseInt(part, rgb[n]) || rgb[n] < 0 || rgb[n] > 255) return false;
    ++n;
  }
  if (n != 3) return false;
  color = platform::MakeColor(std::uint8_t(rgb[0]), std::uint8_t(rgb[1]), std::uint8_t(rgb[2]));
  return true;
}

std::string DefaultStampText(const std::string& settingsPath) {
  return platform::IniFile(settingsPath).ReadText("Copyright Form", "Copyright", "");
}

void PrintStampHelp(std::ostream& s) {
  s << "Usage: lumastamp stamp [options] FILE...\n"
       "  --text TEXT            the notice (default: the copyright text of the settings file\n"
       "                         lumastamp.ini beside the program, else the mode's fallback text)\n"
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
       "  --page N               stamp frame, page or icon image N (from 0) of each file\n"
       "  -j N                   stamp N files at a time (default: one per core)\n"
       "Without -o/--out-dir the output is NAME-stamped.EXT beside the input.\n";
}

int RunStamp(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  Request request;
  try {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      PrintStampHelp(out);
      return 0;
    }
    request = Parse(args);
  } catch (const UsageError& e) {
    err << "lumastamp: " << e.what() << "\nTry 'lumastamp stamp --help'.\n";
    return 2;
  }
  if (!request.textGiven) request.options.text = DefaultStampText(platform::DefaultSettingsPath());
  if (!request.outDir.empty()) {
    std::error_code ec;
    fs::create_directories(request.outDir, ec);
  }
  formats::InitializeFormats();
  if (!platform::StartFontSystem()) {
    err << "lumastamp: cannot start the font system needed to draw text\n";
    return 1;
  }
  // Prepared once per batch: fonts resolved, warnings said once.
  stamping::Stamper probe(request.options);
  std::string error;
  if (!probe.Prepare(error)) {
    err << "lumastamp: " << error << '\n';
    return 1;
  }
  for (const std::string& warning : probe.Warnings()) err << "lumastamp: warning: " << warning << '\n';

  const auto start = std::chrono::steady_clock::now();
  const int total = int(request.files.size());
  const int cores = std::max(1, int(std::thread::hardware_concurrency()));
  const int jobs = std::min(request.jobs > 0 ? request.jobs : cores, total);
  std::atomic<int> next{0}, done{0}, failed{0};
  std::mutex outputLock;
  ProgressBar bar(err, total);
  bar.Update(0);
  auto worker = [&] {
    stamping::Stamper stamper(request.options);
    for (int i = next++; i < total; i = next++) {
      StampJob job;
      job.input = request.files[std::size_t(i)];
      job.output = OutputFor(request, job.input);
      job.overwrite = request.overwrite;
      job.imageIndex = request.imageIndex;
      job.params = request.params;
      const FileOutcome outcome = StampFile(stamper, job);
      std::lock_guard<std::mutex> lock(outputLock);
      if (!outcome.messages.empty()) bar.Clear();
      for (const std::string& message : outcome.messages) err << message << '\n';
      if (!outcome.ok) ++failed;
      bar.Update(++done);
    }
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < jobs; ++j) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  bar.Clear();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char summary[160];
  std::snprintf(summary, sizeof summary, "stamped %d of %d file%s (%d failed) in %.2f s", total - failed.load(), total,
                total == 1 ? "" : "s", failed.load(), seconds);
  out << summary << '\n';
  return failed > 0 ? 1 : 0;
}

}  // namespace lumastamp::app

/*
 * Reads a command's arguments left to right against its option table. FindOption turns a long name
 * or a short letter into a rule index. ParseArgs consumes a value where the rule asks for one, and
 * records each option in order with that index and the rule's long name. Has looks only at those
 * recorded long names.
 */
#include "app/options.h"

#include <algorithm>

#include "app/usage_error.h"

namespace lumastamp::app {

namespace {

// Returns rules.size() when nothing matches. An empty long name or a zero letter is never
// compared, so a short lookup cannot hit a rule that has no short name.
std::size_t FindOption(std::span<const OptionRule> rules, std::string_view longName, char shortName) {
  for (std::size_t i = 0; i < rules.size(); ++i)
    if ((!longName.empty() && rules[i].longName == longName) || (shortName != 0 && rules[i].shortName == shortName))
      return i;
  return rules.size();
}

}  // namespace

bool ParsedArgs::Has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const ParsedOption& o) { return o.name == name; });
}

ParsedArgs ParseArgs(std::span<const std::string> args, std::span<const OptionRule> rules, std::string_view command) {
  ParsedArgs parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument shorter than two characters (a lone "-" included) or one without a leading '-'
    // is an operand. After "--", every argument is an operand.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const bool isLong = arg[1] == '-';
    const std::string unknown = "unknown option '" + arg + "' for " + std::string(command);
    // Short options are not bundled: "-ab" and "-w5" are rejected as unknown.
    if (!isLong && arg.size() != 2) throw UsageError(unknown);
    const std::size_t equals = isLong ? arg.find('=') : std::string::npos;
    // Without '=', equals is npos and the length npos - 2 takes the rest of the argument. For
    // example, "--width=5" gives the name "width".
    const std::string_view name = isLong ? std::string_view(arg).substr(2, equals - 2) : std::string_view();
    const std::size_t index = FindOption(rules, name, isLong ? 0 : arg[1]);
    if (index == rules.size()) throw UsageError(unknown);
    const OptionRule& rule = rules[index];
    std::string value;
    switch (rule.takes) {
      case Takes::Nothing:
        if (equals != std::string::npos)
          throw UsageError("option '--" + std::string(rule.longName) + "' takes no value");
        break;
      case Takes::Value:
        // "--name=" gives an empty value, not an error. The separate form takes the next argument
        // even if it starts with '-'.
        if (equals != std::string::npos) value = arg.substr(equals + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else throw UsageError("option '" + arg + "' needs a value");
        break;
      case Takes::MaybeValue:
        if (equals != std::string::npos) value = arg.substr(equals + 1);
        else if (i + 1 < args.size() && rule.looksLikeValue != nullptr && rule.looksLikeValue(args[i + 1]))
          value = args[++i];
        break;
    }
    parsed.options.push_back({index, rule.longName, std::move(value)});
  }
  return parsed;
}

}  // namespace lumastamp::app

// The command line's one option parser: every command lists its options in
// a table and this reads the arguments against it, GNU style.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumastamp::app {

enum class Takes {
  Nothing,     // a flag: "--name=value" is an error
  Value,       // "--name value" or "--name=value"
  MaybeValue,  // "--name=value", or the next argument when `looksLikeValue` accepts it
};

struct OptionRule {
  std::string_view longName;  // without the leading "--"
  char shortName = 0;         // 0 when there is none
  Takes takes = Takes::Nothing;
  bool (*looksLikeValue)(std::string_view) = nullptr;  // for Takes::MaybeValue
};

struct ParsedOption {
  std::size_t rule;   // index into the table the arguments were read against
  std::string_view name;  // the rule's long name
  std::string value;  // "" for a flag, or for a MaybeValue given none
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<ParsedOption> options;  // in the order given

  bool Has(std::string_view name) const;
};

// "--name", "--name=value", "--name value", "-x", "-x value"; "--" ends
// the options, a lone "-" is an operand. Throws UsageError for an option the
// table does not have, a missing value, or a value given to a flag.
ParsedArgs ParseArgs(std::span<const std::string> args, std::span<const OptionRule> rules, std::string_view command);

}  // namespace lumastamp::app

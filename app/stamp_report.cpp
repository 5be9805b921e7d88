/*
 * Builds one line of JSON for a file's outcome, with each value escaped through JsonString.
 */
#include "app/stamp_report.h"

#include "app/json.h"

namespace lumastamp::app {

std::string OutcomeJson(const FileOutcome& outcome) {
  std::string warnings = "[";
  // A comma goes before every warning but the first, so an empty list gives [].
  for (std::size_t i = 0; i < outcome.warnings.size(); ++i)
    warnings += (i == 0 ? "" : ",") + JsonString(outcome.warnings[i]);
  return "{\"input\":" + JsonString(outcome.input) + ",\"output\":" + JsonString(outcome.output) +
         ",\"status\":" + JsonString(StatusName(outcome.status)) + ",\"error\":" + JsonString(outcome.error.Text()) +
         ",\"route\":" + JsonString(RouteName(outcome.route)) + ",\"routeNote\":" + JsonString(outcome.routeNote) +
         ",\"warnings\":" + warnings + "]}";
}

}  // namespace lumastamp::app

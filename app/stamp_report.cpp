#include "app/stamp_report.h"

#include "app/json.h"

namespace lumastamp::app {

std::string OutcomeJson(const FileOutcome& outcome) {
  return "{\"input\":" + JsonString(outcome.input) + ",\"output\":" + JsonString(outcome.output) +
         ",\"status\":" + JsonString(StatusName(outcome.status)) + ",\"error\":" + JsonString(outcome.error) +
         ",\"route\":" + JsonString(RouteName(outcome.route)) + ",\"routeNote\":" + JsonString(outcome.routeNote) + "}";
}

}  // namespace lumastamp::app

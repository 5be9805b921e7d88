// --json: one JSON object per file on its own line, for scripts.
#pragma once

#include <string>

#include "app/stamp_job.h"

namespace lumastamp::app {

// {"input":..,"output":..,"status":..,"error":..,"route":..,"routeNote":..,"warnings":[..]}
std::string OutcomeJson(const FileOutcome& outcome);

}  // namespace lumastamp::app

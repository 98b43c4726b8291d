#pragma once
// Locating and loading the configuration file beside the executable.

#include <string>
#include <vector>

#include "records.h"
#include "result.h"

namespace host {

// What the platform told us at start: the running executable's path as reported (may be empty
// or relative) and the working directory at start, or why it could not be determined.
struct ProcessFacts {
  std::string exePath;
  Result<std::string> startDir = Failure{"start directory not determined"};
};

// Reads the facts of the running process; call once, at start.
ProcessFacts captureProcessFacts();

// The base path before link resolution (steps 1 to 3): a pure function of its inputs.
Result<std::string> basePath(const std::vector<std::string>& args, const ProcessFacts& facts);

Result<std::string> configPath(const std::vector<std::string>& args, const ProcessFacts& facts);
Result<config> loadConfig(const std::vector<std::string>& args, const ProcessFacts& facts);

}  // namespace host

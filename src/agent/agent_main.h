// Start-up: find and load agent.json, refuse a broken or incomplete one, run
// the runtime until it ends. Lives in the library so tests can drive it.
#pragma once

#include <string>
#include <vector>

namespace tovrel {

// Returns the process exit status: 2 for a refused configuration, 0 after a
// run that ended.
int agentMain(const std::vector<std::string>& args);

// The directory of the running executable, links resolved.
std::string executableDirectory();

}  // namespace tovrel

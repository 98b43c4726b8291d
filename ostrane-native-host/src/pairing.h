#pragma once
// The one HTTP exchange with the desktop application's loopback server.

#include <string>

#include "records.h"
#include "result.h"

namespace host {

inline constexpr const char* kPairPath = "/__ostrane/relay/pair/native";

Result<std::string> fetchToken(const config& cfg);

}  // namespace host

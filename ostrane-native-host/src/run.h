#pragma once
// The driver: one frame in, one reply out, and the exit status.

#include <string>
#include <vector>

#include "config.h"
#include "frame.h"

namespace host {

int run(Reader& reader, Writer& writer, const std::vector<std::string>& args, const ProcessFacts& facts);

}  // namespace host

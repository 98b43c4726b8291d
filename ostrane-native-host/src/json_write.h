#pragma once
// The host's two JSON texts written in fixed forms: the reply and the pairing request body.

#include <string>
#include <string_view>

#include "records.h"

namespace host {

// The reply payload: compact, members in field order, empty fields left out.
std::string encodeReply(const reply& r);

// The pairing request body: {"secret":"..."} with non-printable characters escaped.
std::string pairingBody(std::string_view secret);

}  // namespace host

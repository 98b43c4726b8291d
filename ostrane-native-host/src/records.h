#pragma once
// The records that travel through the host. Field names follow the wire keys, capitalised.

#include <cstdint>
#include <string>

namespace host {

// The one inbound record.
struct request {
  std::string Kind;
};

// The one outbound record; empty fields are left out when encoded.
struct reply {
  bool Ok = false;
  std::string Token;
  int64_t Port = 0;
  std::string Error;
  std::string Flavor;
};

// The configuration file beside the executable. Secret stays in memory and goes only into the
// pairing request.
struct config {
  int64_t Port = 0;
  std::string Secret;
  std::string Flavor;
};

// The desktop application's answer to a pairing request.
struct pairingAnswer {
  std::string Token;
};

}  // namespace host

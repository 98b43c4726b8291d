#pragma once
// The host's strict JSON reading rules: every JSON text it receives, decoded into a record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "records.h"
#include "result.h"

namespace host {

// One record field the reader may fill. `key` is lower case; a member matches it whatever the
// ASCII letter case of its key.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, int64_t*> target;
};

// Decodes exactly one JSON value into the fields. Returns the failure, or nothing on success.
// A top-level null succeeds and fills nothing; null members leave their field as it is.
std::optional<Failure> decodeJson(std::string_view text, std::span<const JsonField> fields);

Result<request> decodeRequest(std::string_view payload);
Result<config> decodeConfig(std::string_view text);
Result<pairingAnswer> decodePairingAnswer(std::string_view body);

}  // namespace host

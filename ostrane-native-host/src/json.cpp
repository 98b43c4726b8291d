// Placeholder until the reader lands.
#include "json.h"
namespace host {
std::optional<Failure> decodeJson(std::string_view, std::span<const JsonField>) { return Failure{"not implemented"}; }
Result<request> decodeRequest(std::string_view) { return Failure{"not implemented"}; }
Result<config> decodeConfig(std::string_view) { return Failure{"not implemented"}; }
Result<pairingAnswer> decodePairingAnswer(std::string_view) { return Failure{"not implemented"}; }
std::string encodeReply(const reply&) { return "{}"; }
std::string pairingBody(std::string_view) { return "{}"; }
}  // namespace host

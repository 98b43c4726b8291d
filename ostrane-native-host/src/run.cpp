#include "run.h"

#include "json_read.h"
#include "pairing.h"

namespace host {

namespace {

// The outcome of writing is ignored by design: the exit status is decided before the write. A
// reply too long for the browser is replaced by a failure, so no token was delivered.
int answer(Writer& writer, reply r, int status) {
  const ReplyPayload payload = fitReply(std::move(r));
  (void)writePayload(writer, payload.bytes);
  return payload.replaced ? 1 : status;
}

int failWith(Writer& writer, std::string error) {
  reply r;
  r.Error = std::move(error);
  return answer(writer, std::move(r), 1);
}

}  // namespace

int run(Reader& reader, Writer& writer, const std::vector<std::string>& args, const ProcessFacts& facts) {
  Result<std::string> payload = readFrame(reader);
  if (!payload.ok()) return failWith(writer, "bad request: " + payload.error());

  Result<request> req = decodeRequest(payload.value());
  if (!req.ok() || req.value().Kind != "token") return failWith(writer, "unsupported request");

  Result<config> cfg = loadConfig(args, facts);
  if (!cfg.ok()) return failWith(writer, "host not configured: " + cfg.error());

  Result<std::string> token = fetchToken(cfg.value());
  reply r;
  r.Port = cfg.value().Port;
  r.Flavor = cfg.value().Flavor;
  if (!token.ok()) {
    r.Error = token.error();
    return answer(writer, std::move(r), 1);
  }
  r.Ok = true;
  r.Token = std::move(token.value());
  return answer(writer, std::move(r), 0);
}

}  // namespace host

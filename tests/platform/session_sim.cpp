/*
 * Judges each send by the events recorded since a mark taken just before it: the reply, the
 * stream's closing, or the sim's refusal to send. At most three attempts are made.
 */
#include "session_sim.h"

namespace rowcast::testing {

std::optional<Json> SendAndWaitForReply(PlatformSim& sim, const std::string& stream, const std::string& id,
                                        const std::string& request) {
  const EventMatch reply = Reply(stream, id), closed = StreamClosed(stream);
  const std::string not_open = "send: no open " + stream;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::size_t from = sim.mark();
    sim.Command("send " + stream + " " + request);
    auto seen = sim.WaitFor(
        [&](const Json& e) { return reply(e) || closed(e) || e.value("message", "") == not_open; }, from);
    // An empty result means the wait ran out, which is returned without another attempt.
    if (!seen || reply(*seen)) return seen;
    if (!sim.WaitFor(StreamOpen(stream), from)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace rowcast::testing

// CommandLoop: carries out the simulator's commands, one line each:
//
//   send <Stream> <json>   the request, in protobuf JSON form, on every open
//                          stream of that name
//   start                  the --start-config request on every open StartStream
//   health <STATUS>        the HealthCheck answer from now on
//   end <Stream>           end every open stream of that name (status OK)
//   stop                   shut the server down
//   restart                start it again on the same port (stopping it
//                          first when it runs)
//   unary <Method> <json>  the Response for Event, CommandLog,
//                          UpdateTableData or FindTableData from now on
//   quit                   leave
//
// Blank lines are skipped. A command that cannot be carried out (unknown
// name, bad argument or JSON, no open stream to address) prints an "error"
// event and changes nothing; the loop carries on.
//
// Thread-safety: not thread-safe; one thread feeds all lines.
#pragma once

#include <string_view>

#include "event_log.h"
#include "service.h"
#include "sim_server.h"
#include "stream_registry.h"

namespace rowcast::platform_sim {

class CommandLoop {
 public:
  CommandLoop(SimServer& server, Scripts& scripts, StreamRegistry& registry, EventLog& log)
      : server_(server), scripts_(scripts), registry_(registry), log_(log) {}

  enum class Next { kContinue, kQuit };
  Next Handle(std::string_view line);

 private:
  Status Send(std::string_view args);
  Status SendStart();
  Status SetHealth(std::string_view args);
  Status End(std::string_view args);
  Status Stop();
  Status Restart();
  Status SetUnary(std::string_view args);

  SimServer& server_;
  Scripts& scripts_;
  StreamRegistry& registry_;
  EventLog& log_;
};

}  // namespace rowcast::platform_sim

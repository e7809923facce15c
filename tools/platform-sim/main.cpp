// platform-sim: a stand-in for the platform's DriverService, for tests and
// the demo. Serves plain-text gRPC on 127.0.0.1, prints one JSON event per
// line on stdout and takes commands from stdin (see commands.h and
// event_log.h). It runs until `quit`, SIGINT or SIGTERM; the end of stdin
// does not stop it, so it can run in the background.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "commands.h"
#include "event_log.h"
#include "options.h"
#include "service.h"
#include "sim_server.h"
#include "stream_registry.h"

namespace rowcast::platform_sim {
namespace {

// Stop signals arrive on a descriptor that the command loop polls beside
// stdin. They are blocked before gRPC starts its threads, so no thread is
// interrupted by them.
int BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a reader gone from stdout must not end us
  return signalfd(-1, &signals, SFD_CLOEXEC);
}

// Feeds stdin to `commands` line by line until `quit` or a stop signal.
void RunCommandLoop(CommandLoop& commands, int signal_fd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  std::string pending;
  char buffer[65536];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // end of input: a last unterminated line, then serve on until a signal
      fds[0].fd = -1;
      if (!pending.empty() && commands.Handle(pending) == CommandLoop::Next::kQuit) return;
      pending.clear();
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      if (commands.Handle(std::string_view(pending).substr(begin, end - begin)) ==
          CommandLoop::Next::kQuit) {
        return;
      }
    }
    pending.erase(0, begin);
  }
}

int Run(std::span<char* const> argv) {
  const int signal_fd = BlockStopSignals();
  auto options = ParseOptions(argv);
  if (!options) {
    const bool help = options.error().payload<HelpRequested>() != nullptr;
    if (help) {
      std::fputs(options.error().text().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "platform-sim: %s\n", options.error().text().c_str());
    return 2;
  }
  EventLog log(STDOUT_FILENO);
  StreamRegistry registry;
  Scripts scripts(*options);
  SimServer server(options->port, scripts, options->expected, StreamEnv{log, registry});
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "platform-sim: %s\n", started.error().text().c_str());
    return 1;
  }
  CommandLoop commands(server, scripts, registry, log);
  RunCommandLoop(commands, signal_fd);
  if (server.running()) server.Stop();
  return 0;
}

}  // namespace
}  // namespace rowcast::platform_sim

int main(int argc, char** argv) {
  return rowcast::platform_sim::Run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}

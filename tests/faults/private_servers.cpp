/*
 * Runs scripts/services.sh as a child process to start, list, restart and stop a set of servers.
 * The constructor makes a directory, picks ports and hands both to the script through env_, then
 * turns the export lines the script prints into servers_. Each later script call gets the same
 * env_, which is how it finds the same servers. Signals go straight to the process ids the script
 * lists, and frozen_ remembers the stopped ones so that StopAll can wake them.
 */
#include "private_servers.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "child_process.h"
#include "ports.h"
#include "wait_until.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

// A value as bash's printf %q writes it: backslashes before special characters.
std::string Unquote(const std::string& quoted) {
  std::string value;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    value += quoted[i];
  }
  return value;
}

// True while `pid` runs; a zombie has ended, whoever is to reap it.
bool Running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is sought. In "7 (x) Z 1" it is at 4 and the state letter at 6. A process that is gone
  // leaves the text empty, which counts as not running.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

}  // namespace

PrivateServers::PrivateServers(const std::vector<std::string>& servers, std::map<std::string, std::string> env)
    : env_(std::move(env)) {
  std::string pattern = "/tmp/rowcast-faults-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has put the real name in place of the X's. It makes the directory for its owner alone,
  // hence the wider mode set next.
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  env_["ROWCAST_SERVICES_DIR"] = (dir_ / "state").string();
  env_["ROWCAST_MQTT_PORT"] = std::to_string(FreeLoopbackPort());
  env_["ROWCAST_PG_PORT"] = std::to_string(FreeLoopbackPort());
  std::vector<std::string> args{"start"};
  args.insert(args.end(), servers.begin(), servers.end());
  std::string out;
  // No destructor runs for an object whose constructor throws, so the cleanup must happen here
  // before the error goes on.
  try {
    out = Script(args);
  } catch (...) {
    StopAll();  // what did start stops, the directory goes
    throw;
  }
  std::map<std::string, std::string> vars;
  std::istringstream exports(out);
  for (std::string line; std::getline(exports, line);) {
    constexpr std::string_view kExport = "export ";
    const auto eq = line.find('=');
    if (line.rfind(kExport, 0) != 0 || eq == std::string::npos) continue;
    // The first '=' ends the name, so a value may hold more of them: "export A=b=c" gives A the
    // value "b=c".
    vars[line.substr(kExport.size(), eq - kExport.size())] = Unquote(line.substr(eq + 1));
  }
  servers_ = TestServers(std::move(vars));
}

PrivateServers::~PrivateServers() { StopAll(); }

void PrivateServers::StopAll() {
  // A stopped process does not act on SIGTERM until it is continued, so waking comes before the
  // stop.
  for (int pid : frozen_) ::kill(pid, SIGCONT);
  try {
    Script({"stop"});
  } catch (const std::exception&) {
    // Stopping is best effort: the directory goes anyway.
  }
  // With an error code remove_all reports failure without throwing; this also runs in the
  // destructor, which must not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PrivateServers::Script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/bash", std::string(ROWCAST_SOURCE_DIR) + "/scripts/services.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess script(argv, {.env = env_});
  // Servers start slowly on a loaded machine.
  const std::optional<int> status = script.Wait(180s);
  // An empty status also differs from 0, so it throws just as a failing exit code does.
  if (status != 0) throw std::runtime_error("services.sh " + args.at(0) + " failed:\n" + script.err());
  return script.out();
}

std::vector<int> PrivateServers::Pids(const std::string& server) {
  std::vector<int> pids;
  std::istringstream lines(Script({"pids", server}));
  for (int pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

void PrivateServers::Signal(const std::string& server, int sig) {
  for (int pid : Pids(server)) {
    ::kill(pid, sig);
    if (sig == SIGSTOP) frozen_.push_back(pid);
  }
  if (sig == SIGCONT) frozen_.clear();
}

void PrivateServers::Kill(const std::string& server, int sig) {
  // The ids are taken once, before the signal, so the wait below is for exactly the processes that
  // were signalled.
  const std::vector<int> pids = Pids(server);
  for (int pid : pids) ::kill(pid, sig);
  if (!WaitUntil([&] { return std::ranges::none_of(pids, Running); }, 60s, 50ms))
    throw std::runtime_error(server + " did not end");
}

void PrivateServers::Restart(const std::string& server) { Script({"restart", server}); }

std::string PrivateServers::Psql(const std::string& sql) {
  const DatabaseAddress db = servers_.postgres();
  // Given a directory as host, psql looks there for the server's socket, whose file name includes
  // the port.
  ChildProcess psql({"/usr/bin/psql", "-h", (dir_ / "state" / "postgres").string(), "-p", std::to_string(db.port),
                     "-U", db.user, "-d", db.database, "-v", "ON_ERROR_STOP=1", "-q", "-A", "-t", "-c", sql});
  if (psql.Wait(120s) != 0) throw std::runtime_error("psql failed:\n" + psql.err());
  return psql.out();
}

}  // namespace rowcast::testing

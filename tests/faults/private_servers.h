// PrivateServers: servers of scripts/services.sh that belong to one test, on
// free loopback ports with a state directory of their own, so that the test
// may kill, freeze and restart them while other tests use the shared ones.
//
// The state directory is made under /tmp, not under TMPDIR: PostgreSQL runs
// as the postgres account when the tests run as root, and that account must
// reach it. The destructor wakes frozen servers and stops them all, removing
// their data.
//
// Thread-safety: one thread uses an object at a time.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_servers.h"

namespace rowcast::testing {

class PrivateServers {
 public:
  // Starts `servers` ("mqtt", "postgres", ...); `env` adds settings of
  // services.sh (e.g. ROWCAST_MQTT_PERSISTENCE). Throws std::runtime_error
  // when they do not start.
  explicit PrivateServers(const std::vector<std::string>& servers, std::map<std::string, std::string> env = {});
  ~PrivateServers();
  PrivateServers(const PrivateServers&) = delete;
  PrivateServers& operator=(const PrivateServers&) = delete;

  // The started servers' addresses, as services.sh printed them.
  const TestServers& servers() const { return servers_; }

  // Sends `sig` to every process of `server` ("mqtt" or "postgres").
  void Signal(const std::string& server, int sig);
  // Sends `sig` to every process of `server` and waits until all have gone.
  void Kill(const std::string& server, int sig);
  // Starts a killed server again on its data.
  void Restart(const std::string& server);
  // Runs `sql` on the PostgreSQL database with psql, over its local socket;
  // returns what it printed, unaligned and without headers.
  std::string Psql(const std::string& sql);

 private:
  std::vector<int> Pids(const std::string& server);
  // Wakes frozen servers, stops every one and removes the directory.
  void StopAll();
  std::string Script(const std::vector<std::string>& args);

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  TestServers servers_{std::map<std::string, std::string>{}};
  std::vector<int> frozen_;
};

}  // namespace rowcast::testing

// TestServers: the servers of scripts/services.sh that tests and benchmarks
// talk to, as its ROWCAST_TEST_* variables name them:
//   ROWCAST_TEST_MYSQL, ROWCAST_TEST_PG  host:port:user:password:database
//   ROWCAST_TEST_MQTT                    host:port (user "admin", password
//                                        in ROWCAST_TEST_MQTT_PASSWORD)
//   ROWCAST_TEST_AMQP                    amqp://user:password@host:port/vhost
// The variables are read when the object is made. An accessor throws
// std::runtime_error naming the variable when it is unset or malformed, so a
// test whose server is missing fails instead of passing without it.
//
// Thread-safety: immutable after construction; share freely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rowcast::testing {

struct DatabaseAddress {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

struct BrokerAddress {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;  // AMQP only
};

// Reads "host:port:user:password:database". The password is everything
// between the user and the last colon: the tests' own holds colons.
std::optional<DatabaseAddress> ParseDatabaseAddress(std::string_view text);

class TestServers {
 public:
  // The ROWCAST_TEST_* variables of this process's environment.
  static TestServers FromEnvironment();
  // `variables`: name → value, e.g. as services.sh prints them for servers
  // started on their own.
  explicit TestServers(std::map<std::string, std::string> variables);

  DatabaseAddress mysql() const;
  DatabaseAddress postgres() const;
  BrokerAddress mqtt() const;
  BrokerAddress amqp() const;

 private:
  const std::string& Required(const std::string& name) const;
  DatabaseAddress Database(const std::string& name) const;

  std::map<std::string, std::string> variables_;
};

}  // namespace rowcast::testing

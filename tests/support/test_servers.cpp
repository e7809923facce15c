#include "test_servers.h"

#include <amqp.h>
#include <unistd.h>  // environ

#include <charconv>
#include <stdexcept>
#include <utility>

namespace rowcast::testing {
namespace {

constexpr std::string_view kPrefix = "ROWCAST_TEST_";

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

std::runtime_error Malformed(const std::string& name, std::string_view form) {
  return std::runtime_error(name + " is not " + std::string(form));
}

}  // namespace

std::optional<DatabaseAddress> ParseDatabaseAddress(std::string_view text) {
  const std::size_t a = text.find(':');
  const std::size_t b = a == text.npos ? a : text.find(':', a + 1);
  const std::size_t c = b == text.npos ? b : text.find(':', b + 1);
  const std::size_t d = text.rfind(':');
  if (c == text.npos || d <= c) return std::nullopt;
  std::optional<int> port = ParsePort(text.substr(a + 1, b - a - 1));
  if (!port) return std::nullopt;
  return DatabaseAddress{std::string(text.substr(0, a)), *port, std::string(text.substr(b + 1, c - b - 1)),
                         std::string(text.substr(c + 1, d - c - 1)), std::string(text.substr(d + 1))};
}

TestServers TestServers::FromEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (text.starts_with(kPrefix) && equals != text.npos) {
      variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  return TestServers(std::move(variables));
}

TestServers::TestServers(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {}

const std::string& TestServers::Required(const std::string& name) const {
  auto it = variables_.find(name);
  if (it == variables_.end() || it->second.empty()) {
    throw std::runtime_error(name + " is not set: run scripts/services.sh start");
  }
  return it->second;
}

DatabaseAddress TestServers::Database(const std::string& name) const {
  std::optional<DatabaseAddress> address = ParseDatabaseAddress(Required(name));
  if (!address) throw Malformed(name, "host:port:user:password:database");
  return *address;
}

DatabaseAddress TestServers::mysql() const { return Database("ROWCAST_TEST_MYSQL"); }
DatabaseAddress TestServers::postgres() const { return Database("ROWCAST_TEST_PG"); }

BrokerAddress TestServers::mqtt() const {
  const std::string& address = Required("ROWCAST_TEST_MQTT");
  const std::size_t colon = address.rfind(':');
  std::optional<int> port = colon == address.npos ? std::nullopt : ParsePort(std::string_view(address).substr(colon + 1));
  if (!port) throw Malformed("ROWCAST_TEST_MQTT", "host:port");
  return BrokerAddress{address.substr(0, colon), *port, "admin", Required("ROWCAST_TEST_MQTT_PASSWORD"), ""};
}

BrokerAddress TestServers::amqp() const {
  // amqp_parse_url decodes in place and points into the text.
  std::string url = Required("ROWCAST_TEST_AMQP");
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) throw Malformed("ROWCAST_TEST_AMQP", "an amqp:// URL");
  return BrokerAddress{info.host, info.port, info.user, info.password, info.vhost};
}

}  // namespace rowcast::testing

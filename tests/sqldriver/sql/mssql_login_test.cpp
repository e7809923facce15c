// What FreeTDS's ODBC driver really sends as login name and password when
// the "mssql" back end connects. No SQL Server can run here: a stand-in on
// loopback answers the pre-login handshake (no encryption) and reads the
// LOGIN7 packet that follows, whose password field is only obfuscated (each
// byte has its nibbles swapped and is XORed with 0xA5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sql_test_support.h"

namespace rowcast::sql {
namespace {

bool ReadFull(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, data, n);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One TDS packet: its type and payload (the 8-byte header removed).
bool ReadPacket(int fd, std::uint8_t& type, std::vector<std::uint8_t>& payload) {
  std::uint8_t header[8];
  if (!ReadFull(fd, header, sizeof header)) return false;
  type = header[0];
  std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
  if (length < 8) return false;
  payload.resize(length - 8);
  return ReadFull(fd, payload.data(), payload.size());
}

std::uint16_t Le16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>(p.at(at) | (p.at(at + 1) << 8));
}

// A UCS-2 field of LOGIN7 (ASCII only here), optionally de-obfuscated.
std::string Field(const std::vector<std::uint8_t>& login, std::size_t offset_at, bool password) {
  std::size_t offset = Le16(login, offset_at), chars = Le16(login, offset_at + 2);
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) {
    std::uint8_t b = login.at(offset + 2 * i);
    if (password) {
      b ^= 0xA5;
      b = static_cast<std::uint8_t>((b << 4) | (b >> 4));
    }
    out += static_cast<char>(b);
  }
  return out;
}

class FakeTdsServer {
 public:
  FakeTdsServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTdsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    Join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits until the stand-in has served its one connection.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Valid after Join.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    if (ReadPacket(c, type, payload) && type == 0x12) {  // PRELOGIN
      // VERSION (6 bytes at 11) and ENCRYPTION = not supported (1 byte at 17).
      const std::uint8_t reply[] = {0x04, 0x01, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x00,  // header
                                    0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
                                    0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x02};
      if (::write(c, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) && ReadPacket(c, type, payload) &&
          type == 0x10) {  // LOGIN7
        user_ = Field(payload, 40, false);
        password_ = Field(payload, 44, true);
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string user_, password_;
};

TEST(MssqlLoginTest, FreeTdsSendsTheLoginAndTheAwkwardPasswordExactly) {
  testing::UseTestOdbcDrivers();
  struct Case {
    std::string user, password;
  };
  std::vector<Case> cases = {
      {"sa", "p;@/:) \"x'{}"}, {"sa;UID=x", "plain"}, {"{u}", "a}b"}, {"u", "x}"}, {"u", " lead;"}, {"u", ""},
  };
  for (const auto& [user, password] : cases) {
    SCOPED_TRACE(user + " " + password);
    FakeTdsServer server;
    Endpoint e{.host = "127.0.0.1", .port = server.port(), .user = user, .password = password, .database = "d"};
    std::shared_ptr<Pool> pool = testing::OpenFields("mssql", e);
    EXPECT_FALSE(pool->Ping(Context()));  // the stand-in ends the connection after the login
    server.Join();
    EXPECT_EQ(server.user(), user);
    EXPECT_EQ(server.password(), password);
  }
}

}  // namespace
}  // namespace rowcast::sql

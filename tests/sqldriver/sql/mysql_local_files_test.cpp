// The "mysql" back end never hands a local file to a server: LOAD DATA LOCAL
// INFILE fails on the real MariaDB server, and a server that asks for a file
// unsolicited (a tiny fake server here, speaking the wire protocol) gets an
// empty answer. The client does not even offer local files in its handshake.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sql_test_support.h"
#include "temp_dir.h"

namespace rowcast::sql {
namespace {

using namespace testing;
using rowcast::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::uint32_t kClientLocalFiles = 0x80;
constexpr const char* kSecretLine = "secret-line-of-the-settings-file";

// A file only this process should read.
std::string SecretFile(const TempDir& dir) {
  const std::string path = dir / "settings.yaml";
  std::ofstream(path) << kSecretLine << "\n";
  return path;
}

// One MySQL wire-protocol packet: 3 bytes length, 1 byte sequence, payload.
std::string Packet(std::uint8_t sequence, std::string_view payload) {
  std::string p;
  p += static_cast<char>(payload.size() & 0xff);
  p += static_cast<char>((payload.size() >> 8) & 0xff);
  p += static_cast<char>((payload.size() >> 16) & 0xff);
  p += static_cast<char>(sequence);
  p += payload;
  return p;
}

std::string Le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// A MySQL server of one connection that greets, takes any login, and answers
// the first query with a request for `file` (0xFB followed by the name), as
// a hostile server may do whatever the query was. It records the client's
// capability flags and every byte the client sends after the request.
class FileRequestingServer {
 public:
  explicit FileRequestingServer(std::string file) : file_(std::move(file)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("fake server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FileRequestingServer() {
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  // The capability flags of the client's handshake response, once it came.
  std::optional<std::uint32_t> client_flags() const {
    std::lock_guard lock(mu_);
    return client_flags_;
  }
  // What the client sent after the file request, as it arrived.
  std::string after_request() const {
    std::lock_guard lock(mu_);
    return after_request_;
  }
  bool asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Reads one packet within `wait`; nothing on timeout or close.
  static std::optional<std::string> ReadPacket(int fd, std::chrono::milliseconds wait, std::string* raw = nullptr) {
    std::string header;
    if (!ReadExactly(fd, 4, wait, header)) return std::nullopt;
    const std::size_t size = static_cast<unsigned char>(header[0]) | static_cast<unsigned char>(header[1]) << 8 |
                             static_cast<unsigned char>(header[2]) << 16;
    std::string payload;
    if (!ReadExactly(fd, size, wait, payload)) return std::nullopt;
    if (raw) *raw += header + payload;
    return payload;
  }

  static bool ReadExactly(int fd, std::size_t n, std::chrono::milliseconds wait, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  static void Send(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  static std::string Greeting() {
    // protocol 41, long password, found rows, long flag, connect with db,
    // local files, transactions, secure connection, multi results, plugin auth.
    const std::uint32_t caps = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0080 | 0x0200 | 0x2000 | 0x8000 | 0x20000 |
                               0x80000;
    std::string g;
    g += '\x0a';
    g += std::string("8.0.0-fake") + '\0';
    g += std::string("\x01\x00\x00\x00", 4);           // connection id
    g += "abcdefgh";                                    // scramble, part 1
    g += '\0';
    g += Le16(caps & 0xffff);
    g += '\x2d';                                        // utf8mb4
    g += Le16(0x0002);                                  // autocommit
    g += Le16(caps >> 16);
    g += '\x15';                                        // scramble length 21
    g += std::string(10, '\0');
    g += std::string("ijklmnopqrst") + '\0';            // scramble, part 2
    g += std::string("mysql_native_password") + '\0';
    return g;
  }

  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    Send(conn, Packet(0, Greeting()));
    if (std::optional<std::string> login = ReadPacket(conn, 10s); login && login->size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(login->data());
      std::lock_guard lock(mu_);
      client_flags_ = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    } else {
      ::close(conn);
      return;
    }
    const std::string ok("\x00\x00\x00\x02\x00\x00\x00", 7);
    Send(conn, Packet(2, ok));
    // The first query, whatever it is, is answered with a file request.
    if (std::optional<std::string> query = ReadPacket(conn, 10s); query && !query->empty() && (*query)[0] == 0x03) {
      Send(conn, Packet(1, "\xfb" + file_));
      {
        std::lock_guard lock(mu_);
        asked_ = true;
      }
      // A client that sends files ends them with an empty packet; one that
      // refuses sends the empty packet alone. Read until it, or a pause.
      std::string raw;
      while (std::optional<std::string> got = ReadPacket(conn, 3s, &raw)) {
        if (got->empty()) break;
      }
      {
        std::lock_guard lock(mu_);
        after_request_ = raw;
      }
      Send(conn, Packet(3, std::string("\xff\x10\x04#HY000no file wanted")));
    }
    ::close(conn);
  }

  const std::string file_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::optional<std::uint32_t> client_flags_;
  std::string after_request_;
  bool asked_ = false;
};

TEST(MysqlLocalFilesTest, AServerThatAsksForAFileGetsNone) {
  TempDir dir;
  FileRequestingServer server(SecretFile(dir));
  std::shared_ptr<Pool> pool =
      OpenFields("mysql", Endpoint{.host = "127.0.0.1", .port = server.port(), .user = "u", .password = "p"});
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), "SELECT 1");
  EXPECT_FALSE(rows);
  pool.reset();
  ASSERT_TRUE(server.client_flags().has_value());
  EXPECT_EQ(*server.client_flags() & kClientLocalFiles, 0u) << "the handshake offers local files";
  ASSERT_TRUE(server.asked());
  EXPECT_EQ(server.after_request().find(kSecretLine), std::string::npos) << "the file was sent";
  // The refusal is the empty packet that ends a transfer at once.
  EXPECT_EQ(server.after_request(), std::string("\x00\x00\x00\x02", 4));
}

TEST(MysqlLocalFilesTest, LoadDataLocalInfileFailsAndLoadsNothing) {
  TempDir dir;
  const std::string file = SecretFile(dir);
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  // The server itself would take local files: the refusal is the client's.
  ASSERT_EQ(QueryAll(*pool, "SELECT @@local_infile").rows.at(0).at(0), Value(std::int64_t{1}));
  const std::string table = UniqueName("infile");
  Exec(*pool, fmt::format("CREATE TABLE {} (line VARCHAR(200))", table));
  Result<std::unique_ptr<Rows>> rows =
      pool->Query(Context(), fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {}", file, table));
  EXPECT_FALSE(rows);
  EXPECT_EQ(QueryAll(*pool, fmt::format("SELECT COUNT(*) FROM {}", table)).rows.at(0).at(0), Value(std::int64_t{0}));
  Exec(*pool, fmt::format("DROP TABLE {}", table));
}

}  // namespace
}  // namespace rowcast::sql

// The preview request: the input is sent, as the raw bytes of an HTTP
// request (head and body), to a preview service on loopback, and its answer
// is read to the end. The service is the real one, with its key check, body
// limit and Settings decoding.
//
// No database is ever reached: the process first moves into a network
// namespace of its own, where only its loopback exists, so a preview that
// gets past the key check fails to connect at once, wherever its settings
// point. Host names resolve from /etc/hosts alone there: the name server is
// out of reach, and the MariaDB client retries a lookup that fails for that
// reason for half a minute. That needs root (CAP_SYS_ADMIN).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "sdk/logger/logger.h"
#include "preview_test_support.h"
#include "sdk/base/unique_fd.h"

namespace {

using rowcast::testing::RawConnection;
using rowcast::preview::testing::RunningPreview;

void Die(const char* what) {
  std::fprintf(stderr, "preview_fuzz: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Host names are looked up in /etc/hosts only: an unknown name fails at
// once instead of waiting for a name server. The bind mount is seen only in
// the process's own mount namespace.
void ResolveFromHostsFileOnly() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("cannot make the mounts private");
  const std::filesystem::path nsswitch = std::filesystem::temp_directory_path() /
                                         ("preview_fuzz-nsswitch-" + std::to_string(::getpid()));
  std::ofstream(nsswitch) << "hosts: files\n";
  const bool mounted = ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
  std::filesystem::remove(nsswitch);  // the mount keeps the file
  if (!mounted) Die("cannot replace /etc/nsswitch.conf");
}

// A network namespace of the process's own, with its loopback up, and a
// mount namespace for ResolveFromHostsFileOnly.
void IsolateNetwork() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) Die("cannot make network and mount namespaces (run as root)");
  ResolveFromHostsFileOnly();
  const rowcast::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &lo) != 0) Die("cannot read the loopback's flags");
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &lo) != 0) Die("cannot bring the loopback up");
}

// A service of its own for each input, stopped (its workers joined) before
// the next: no request is still being served when the process exits.
rowcast::preview::PreviewOptions Options() {
  rowcast::preview::PreviewOptions options;
  options.address = "127.0.0.1:0";
  options.apiKey = "fuzz-preview-key";  // what the seed requests carry
  options.threads = 2;
  options.request_timeout = std::chrono::seconds(2);
  options.sql.connect_timeout = std::chrono::seconds(1);
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IsolateNetwork();
  // Every record is formatted, and goes to standard output (which scripts/fuzz.sh closes).
  rowcast::logger::InitLogger({.Level = rowcast::logger::DebugLevel, .Output = "stdout"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const RunningPreview service(Options());
  RawConnection connection("127.0.0.1", service.port());
  // The service may answer and close before it has read everything.
  (void)connection.Send(rowcast::fuzz::Text(data, size));
  connection.EndSending();
  (void)connection.ReadUntilClosed(std::chrono::seconds(5));
  return 0;
}

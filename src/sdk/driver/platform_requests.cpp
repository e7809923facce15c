#include "sdk/driver/host.h"

namespace rowcast::driver {

// The platform requests travel over the platform session, which the host
// does not open yet.
namespace {
Error NotConnected() { return Error("与平台的连接尚未建立"); }
}  // namespace

Status Host::FindDevice(const Context&, const std::string&, const std::string&, Value&) { return Fail(NotConnected()); }
Status Host::RunLog(const Context&, const entity::Log&) { return Fail(NotConnected()); }
Status Host::UpdateTableData(const Context&, const std::string&, const std::string&, const Map&) {
  return Fail(NotConnected());
}
Status Host::WriteEvent(const Context&, const entity::Event&) { return Fail(NotConnected()); }

}  // namespace rowcast::driver

// The host's side of the unary platform requests: the App operations that
// forward to the platform session (report an event, write a command's run
// log, update a table record, fetch a device record).
#include "sdk/host/host.h"
#include "sdk/host/platform/session.h"

namespace rowcast::host {

using platform::NotConnected;

Status Host::FindDevice(const Context& ctx, const std::string& table, const std::string& id, Value& dest) {
  if (!session_) return Fail(NotConnected());
  return session_->FindDevice(ctx, table, id, dest);
}

Status Host::RunLog(const Context& ctx, const entity::Log& log) {
  if (!session_) return Fail(NotConnected());
  return session_->RunLog(ctx, log);
}

Status Host::UpdateTableData(const Context& ctx, const std::string& table, const std::string& id, const Map& data) {
  if (!session_) return Fail(NotConnected());
  Map result;  // the platform's answer; the App operation has no use for it
  return session_->UpdateTableData(ctx, table, id, data, result);
}

Status Host::WriteEvent(const Context& ctx, const entity::Event& event) {
  if (!session_) return Fail(NotConnected());
  return session_->WriteEvent(ctx, event);
}

}  // namespace rowcast::host

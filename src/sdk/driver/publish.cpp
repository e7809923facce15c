#include "sdk/driver/host.h"

namespace rowcast::driver {

// Point publishing, alarms and driver log lines need the message queue,
// which is not wired into the host yet: say so rather than pretend.
namespace {
Error NoQueue() { return Error("消息队列尚未接入"); }
}  // namespace

Status Host::WritePoints(const Context&, const entity::Point&) { return Fail(NoQueue()); }
Status Host::writePoints(const Context&, const std::string&, const entity::Point&) { return Fail(NoQueue()); }
Status Host::WriteWarning(const Context&, const entity::Warn&) { return Fail(NoQueue()); }
Status Host::WriteWarningRecovery(const Context&, const std::string&, const std::string&, const entity::WarnRecovery&) {
  return Fail(NoQueue());
}
void Host::LogDebug(const std::string&, const std::string&, const Value&) {}
void Host::LogError(const std::string&, const std::string&, const Value&) {}
void Host::LogInfo(const std::string&, const std::string&, const Value&) {}
void Host::LogWarn(const std::string&, const std::string&, const Value&) {}
void Host::Log(const std::string&, const Value&) {}

}  // namespace rowcast::driver

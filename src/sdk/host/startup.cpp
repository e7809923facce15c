#include "sdk/host/startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

#include "sdk/base/time_format.h"
#include "sdk/host/host.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/stdout.h"

namespace rowcast::host {
namespace {

[[noreturn]] void Abort(const std::string& reason) {
  PrintPlain(reason);
  std::_Exit(1);
}

}  // namespace

void PrintPlain(const std::string& text) {
  std::string line = FormatLocalStamp(Time(std::chrono::system_clock::now())) + " " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::unique_ptr<api::App> NewApp(const Options& options) {
  if (Cfg.ServiceID.empty()) Abort("服务id不能为空");
  if (Cfg.Driver.ID.empty() || Cfg.Driver.Name.empty()) Abort("驱动id或name不能为空");
  Cfg.Log.Syslog.ProjectId = Cfg.Project;
  Cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", Cfg.Project, Cfg.ServiceID, Cfg.Driver.ID);
  // A dry run's standard output carries the messages and nothing else.
  const bool log_to_file = Cfg.Log.Output == "file" && !Cfg.Log.OutputFile.empty();
  if (options.once && !log_to_file) Cfg.Log.Output = "stderr";
  logger::InitLogger(Cfg.Log);
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: {}", FormatSettings(Cfg));
  auto queue = options.once ? mq::NewStdoutMQ(Cfg.MQ, STDOUT_FILENO) : mq::NewMQ(Cfg.MQ);
  if (!queue) Abort("初始化消息队列错误," + queue.error().text());
  std::optional<LocalInstance> local;
  if (options.instance) local = LocalInstance{*options.instance, options.once};
  return std::make_unique<Host>(std::move(queue->first), std::move(queue->second), std::move(local));
}

}  // namespace rowcast::host

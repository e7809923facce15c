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
  logger::Flush();  // what was logged on the way here is the operator's first clue
  PrintPlain(reason);
  std::_Exit(1);
}

}  // namespace

void PrintPlain(const std::string& text) {
  std::string line = FormatLocalStamp(Time(std::chrono::system_clock::now())) + " " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::unique_ptr<api::App> NewApp(const Options& options, Config config) {
  if (config.ServiceID.empty()) Abort("服务id不能为空");
  if (config.Driver.ID.empty() || config.Driver.Name.empty()) Abort("驱动id或name不能为空");
  config.Log.Syslog.ProjectId = config.Project;
  config.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", config.Project, config.ServiceID, config.Driver.ID);
  // A dry run's standard output carries the messages and nothing else.
  const bool log_to_file = config.Log.Output == "file" && !config.Log.OutputFile.empty();
  if (options.once && !log_to_file) config.Log.Output = "stderr";
  logger::InitLogger(config.Log);
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: {}", FormatSettings(config));
  auto queue = options.once ? mq::NewStdoutMQ(config.MQ, STDOUT_FILENO) : mq::NewMQ(config.MQ);
  if (!queue) Abort("初始化消息队列错误," + queue.error().text());
  std::optional<LocalInstance> local;
  if (options.instance) local = LocalInstance{*options.instance, options.once};
  return std::make_unique<Host>(std::move(config), std::move(queue->first), std::move(queue->second), std::move(local));
}

}  // namespace rowcast::host

#include "sdk/host/startup.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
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

// What is wrong with the loaded settings themselves, one line each.
std::vector<std::string> SettingsProblems(const Result<Config>& settings) {
  if (!settings) return {settings.error().text()};
  std::vector<std::string> lines = settings->UnknownKeys;
  if (settings->ServiceID.empty()) lines.emplace_back("服务id不能为空");
  if (settings->Driver.ID.empty() || settings->Driver.Name.empty()) lines.emplace_back("驱动id或name不能为空");
  if (Status known = mq::CheckType(settings->MQ.Type); !known)
    lines.push_back("初始化消息队列错误," + known.error().text());
  // What making the queue would refuse before connecting, in its words.
  if (Status buffer = mq::CheckBuffer(settings->MQ.Buffer); !buffer)
    lines.push_back("初始化消息队列错误," + buffer.error().text());
  return lines;
}

// What is wrong with the instance configuration in `path`, one line each.
std::vector<std::string> InstanceProblems(const std::string& path, const api::Driver& driver) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) return {fmt::format("读取实例配置错误,{}: {}", path, std::strerror(errno))};
  return driver.Check(text.str());
}

}  // namespace

int CheckSettings(const Options& options, const Result<Config>& settings, const api::Driver& driver) {
  std::vector<std::string> lines = SettingsProblems(settings);
  if (options.instance) {
    std::vector<std::string> instance = InstanceProblems(*options.instance, driver);
    lines.insert(lines.end(), instance.begin(), instance.end());
  }
  for (const std::string& line : lines) std::cout << line << "\n";
  if (lines.empty()) std::cout << "配置检查通过" << std::endl;
  else std::cout << fmt::format("配置检查未通过: {}个问题", lines.size()) << std::endl;
  return lines.empty() ? 0 : 1;
}

void PrintPlain(const std::string& text) {
  // The line is built whole and written in one call, bypassing the logger, which may not be set up
  // yet.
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
  for (const std::string& warning : config.UnknownKeys) logger::Warnf("{}", warning);
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: {}", FormatSettings(config));
  // The queue's own error says only that the type is unknown; this one names it.
  if (Status known = mq::CheckType(config.MQ.Type); !known) Abort("初始化消息队列错误," + known.error().text());
  auto queue = options.once ? mq::NewStdoutMQ(config.MQ, STDOUT_FILENO) : mq::NewMQ(config.MQ);
  if (!queue) Abort("初始化消息队列错误," + queue.error().text());
  std::optional<LocalInstance> local;
  if (options.instance) local = LocalInstance{*options.instance, options.once};
  return std::make_unique<Host>(std::move(config), std::move(queue->mq), std::move(queue->close), std::move(local));
}

}  // namespace rowcast::host

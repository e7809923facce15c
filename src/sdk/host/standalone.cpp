// Runs without the platform: the instance configuration comes from a file.
// Standalone, the file is applied as the platform's Start request would be
// (the host's bookkeeping, then the driver's Start) at start-up and on every
// SIGHUP; what the platform would have been answered with an error is
// logged instead. The dry run applies it once through the driver's RunOnce.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "sdk/host/host.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/platform/start_config.h"

namespace rowcast::host {
namespace {

// The module the platform's Start requests are logged under.
constexpr const char* kStartModule = "启动驱动";

Result<std::string> ReadInstanceFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return Fail(fmt::format("读取实例配置错误,{}: {}", path, std::strerror(errno)));
  return text.str();
}

// The log context of a start from the file: the Start module and, once the
// configuration has set one, the group.
Context StartContext(const SharedText& group_id) {
  const Context ctx = logger::NewModuleContext(Context(), kStartModule);
  std::string group = group_id.Load();
  return group.empty() ? ctx : logger::NewGroupContext(ctx, std::move(group));
}

// The file's text with the host's bookkeeping done, or the logged reason why
// the driver must not get it.
std::optional<std::string> PrepareStart(const std::string& path, platform::ConfigCache& cache, SharedText& group) {
  Result<std::string> document = ReadInstanceFile(path);
  if (!document) {
    logger::WithContext(StartContext(group)).Errorf("{}", document.error().text());
    return std::nullopt;
  }
  if (Status applied = platform::ApplyStartConfig(*document, cache, group); !applied) {
    logger::WithContext(StartContext(group)).Errorf("实例配置错误,{}: {}", path, applied.error().text());
    return std::nullopt;
  }
  return std::move(*document);
}

}  // namespace

void Host::StartFromFile() {
  std::optional<std::string> document = PrepareStart(local_->file, config_cache_, group_);
  if (!document) return;
  // The deadline a platform request would have.
  auto [ctx, release] = StartContext(group_).WithTimeout(config_.DriverGrpc.Timeout);
  if (Status started = driver_->Start(ctx, *this, *document); !started)
    logger::WithContext(ctx).Errorf("启动驱动错误: {}", started.error().text());
  release();
}

void Host::RunOnceAndExit() {
  int status = 1;
  if (std::optional<std::string> document = PrepareStart(local_->file, config_cache_, group_)) {
    const Context ctx = StartContext(group_);
    Status ran = driver_->RunOnce(ctx, *this, *document);
    if (ran) status = 0;
    else logger::WithContext(ctx).Errorf("单次运行错误: {}", ran.error().text());
  }
  if (clean_) clean_();
  logger::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace rowcast::host

#include "sdk/platform/start_config.h"

#include "sdk/entity/json.h"
#include "sdk/logger/logger.h"

namespace rowcast::platform {

Status ApplyStartConfig(std::string_view document, ConfigCache& cache, SharedText& group) {
  Result<entity::Instance> instance = entity::ParseInstance(document);
  if (!instance) return Fail(instance.error());
  if (instance->Debug) logger::SetLevel(*instance->Debug ? logger::DebugLevel : logger::InfoLevel);
  if (!instance->GroupId.empty()) group.Store(instance->GroupId);
  cache.Fill(*instance);
  return {};
}

}  // namespace rowcast::platform

#include "sdk/logger/handler.h"

#include "sdk/logger/scratch.h"

namespace rowcast::logger {

Handler::Handler(std::shared_ptr<Output> output, std::shared_ptr<const Threshold> threshold)
    : output_(std::move(output)), threshold_(std::move(threshold)) {}

void Handler::Handle(const Record& record) const {
  ScratchBuffer buf;
  // Room for a large message up front: growing by doubling would briefly
  // hold twice its size.
  buf.str().reserve(record.message.size() + record.message.size() / 16 + record.attrs.size() +
                    record.context_attrs.size() + 256);
  Format(buf.str(), record);
  MutexLock lock(mu_);
  (void)output_->Write(buf.str());  // a record that cannot be written is dropped
}

std::shared_ptr<const Handler> NewHandler(const Config& config, std::shared_ptr<const Threshold> threshold) {
  std::shared_ptr<Output> output = NewOutput(config);
  if (config.Format == "json") return NewJsonHandler(std::move(output), std::move(threshold));
  return NewTextHandler(std::move(output), std::move(threshold));
}

}  // namespace rowcast::logger

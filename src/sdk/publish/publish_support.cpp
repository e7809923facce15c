/*
 * Derives a timed context whose clock starts at construction, so encoding before PublishOn also
 * uses up the timeout.
 */
#include "sdk/publish/publish_support.h"

#include "sdk/mq/mq.h"

namespace rowcast::publish {

PublishDeadline::PublishDeadline(Duration timeout) : PublishDeadline(Context().WithTimeout(timeout)) {}

// Takes the pair because one WithTimeout call yields both the context and its cancel function.
PublishDeadline::PublishDeadline(std::pair<Context, Context::CancelFunc> derived)
    : ctx_(std::move(derived.first)), release_(std::move(derived.second)) {}

PublishDeadline::~PublishDeadline() { release_(); }

Status PublishOn(mq::MQ* mq, const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) {
  if (mq == nullptr) return Fail("消息队列尚未接入");
  return mq->Publish(ctx, parts, payload);
}

}  // namespace rowcast::publish

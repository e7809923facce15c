/*
 * Binds the publisher to its queue and passes waits on to it.
 */
#include "sdk/publish/publisher.h"

#include "sdk/mq/mq.h"

namespace rowcast::publish {

// `group` stays a reference, read when a sample first logs.
Publisher::Publisher(Settings settings, mq::MQ* mq, TableOfDevice table_of, const SharedText& group)
    : settings_(std::move(settings)), mq_(mq), table_of_(std::move(table_of)), group_(group) {}

Status Publisher::WaitPublished(const Context& ctx) { return mq_->WaitTaken(ctx); }

}  // namespace rowcast::publish

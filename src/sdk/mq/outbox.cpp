/*
 * Writes the outbox's three log records. Being outside the Outbox template, they spare code that
 * includes outbox.h the logger header.
 */
#include "sdk/mq/outbox.h"

#include "sdk/logger/logger.h"

namespace rowcast::mq::outbox_log {

void Dropping(std::string_view name, std::size_t capacity) {
  logger::Warnf("{} 断线缓存已满({}条), 开始丢弃最早的消息", name, capacity);
}

void Flushed(std::string_view name, const mq::Flushed& flushed) {
  logger::Infof("{} 已补发断线期间缓存的消息 {} 条, 丢弃 {} 条", name, flushed.sent, flushed.dropped);
}

void Unsent(std::string_view name, std::size_t unsent) {
  logger::Warnf("{} 已断开, {} 条缓存消息未能发送", name, unsent);
}

}  // namespace rowcast::mq::outbox_log

/*
 * Opens the outbox's optional disk store and words its log records. A store that fails to open
 * costs only the disk: the Outbox constructor gets null and goes on in memory. The outbox_log
 * functions hold no state and print only what they are passed.
 */
#include "sdk/mq/outbox.h"

#include "sdk/logger/logger.h"

namespace rowcast::mq {

std::unique_ptr<DiskStore> OpenStore(std::string_view name, const BufferConfig& buffer, std::size_t capacity) {
  if (!buffer.OnDisk()) return nullptr;
  auto store = DiskStore::Open({.dir = buffer.Dir, .max_bytes = buffer.MaxBytes});
  if (!store) {
    // True even under the block policy: without a store, PushInMemoryLocked drops the oldest
    // beyond capacity instead of making publishers wait.
    outbox_log::StoreUnusable(name, store.error().text(), true, capacity);
    return nullptr;
  }
  outbox_log::StoreOpened(name, **store);
  return std::move(*store);
}

}  // namespace rowcast::mq

namespace rowcast::mq::outbox_log {

void Dropping(std::string_view name, std::size_t capacity) {
  logger::Warnf("{} 断线缓存已满({}条), 开始丢弃最早的消息", name, capacity);
}

void DroppingStored(std::string_view name, std::uint64_t max_bytes) {
  logger::Warnf("{} 磁盘缓存已满({}字节), 开始丢弃最早的消息", name, max_bytes);
}

void StoreUnusable(std::string_view name, const std::string& cause, bool in_memory, std::size_t capacity) {
  if (in_memory) {
    logger::Errorf("{} 磁盘缓存不可用: {}; 改为缓存在内存中(最多{}条)", name, cause, capacity);
  } else {
    logger::Errorf("{} 磁盘缓存不可用: {}; 发布等待缓存空间", name, cause);
  }
}

void StoreOpened(std::string_view name, const DiskStore& store) {
  const DiskStore::Opened& opened = store.opened();
  if (opened.skipped_bytes > 0) {
    logger::Warnf("{} 磁盘缓存 {}: 跳过损坏的数据 {} 字节({}处)", name, store.dir(), opened.skipped_bytes,
                  opened.skipped_areas);
  }
  if (opened.messages > 0) {
    logger::Infof("{} 磁盘缓存 {}: 上次留下 {} 条消息, 连接后先发送", name, store.dir(), opened.messages);
  }
}

// DropAll counts the whole store after moving memory into it: 5 stored earlier plus 2 from memory
// log 7.
void Kept(std::string_view name, std::size_t kept, const std::string& dir) {
  logger::Infof("{} 已断开, {} 条缓存消息留在磁盘缓存 {}, 下次启动时发送", name, kept, dir);
}

// sent is what was kept less what was dropped: 10 kept with 3 dropped log 7 and 3.
void Flushed(std::string_view name, const mq::Flushed& flushed) {
  logger::Infof("{} 已补发断线期间缓存的消息 {} 条, 丢弃 {} 条", name, flushed.sent, flushed.dropped);
}

void Unsent(std::string_view name, std::size_t unsent) {
  logger::Warnf("{} 已断开, {} 条缓存消息未能发送", name, unsent);
}

}  // namespace rowcast::mq::outbox_log

// SharedText: a text that one task may replace while others read it; a
// reader sees either the old or the new text, never a mix. The group id that
// a Start configuration may replace is one.
//
// Thread-safety: every operation may run concurrently from any threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace rowcast {

class SharedText {
 public:
  SharedText() : v_(std::make_shared<const std::string>()) {}
  explicit SharedText(std::string text) : v_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const SharedText& other) : v_(other.v_.load()) {}
  SharedText& operator=(const SharedText& other) {
    v_.store(other.v_.load());
    return *this;
  }
  std::string Load() const { return *v_.load(); }
  void Store(std::string text) { v_.store(std::make_shared<const std::string>(std::move(text))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

}  // namespace rowcast

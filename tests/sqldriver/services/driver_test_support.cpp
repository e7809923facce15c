/*
 * Records under one mutex what a driver writes and logs, so that a test thread can steer later
 * writes, wait for samples and read copies back. A write first waits for the release predicate, if
 * one is set, then either fails with the set error or is stored and wakes the waiters. SQLite
 * scripts run on a connection of their own, and a failure becomes an exception.
 */
#include "driver_test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "sdk/logger/logger.h"

namespace rowcast::services::testing {

void RecordingApp::FailWritesWith(std::string error) {
  std::lock_guard lock(mu_);
  fail_with_ = std::move(error);
}

void RecordingApp::BlockWritesUntil(std::function<bool()> release) {
  std::lock_guard lock(mu_);
  release_ = std::move(release);
}

std::vector<RecordingApp::Sample> RecordingApp::samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

std::vector<RecordingApp::DriverLog> RecordingApp::driverLogs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

std::vector<RecordingApp::Sample> RecordingApp::WaitForSamples(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // On a timeout the samples so far are returned, so the caller must still check their number.
  changed_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
  return samples_;
}

Status RecordingApp::WritePoints(const Context& ctx, const entity::Point& point) {
  std::function<bool()> release;
  {
    std::lock_guard lock(mu_);
    // Copied so that the polling below runs without the mutex; a write held back would otherwise
    // block the setters and readers.
    release = release_;
  }
  while (release && !release()) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu_);
  if (!fail_with_.empty()) return Fail(fail_with_);
  samples_.push_back({point, logger::FromTableContext(ctx)});
  changed_.notify_all();
  return {};
}

void RecordingApp::LogError(const std::string& table, const std::string& id, const Value& message) {
  std::lock_guard lock(mu_);
  const std::string* text = message.get_if<std::string>();
  logs_.push_back({table, id, text ? *text : ""});
}

void RecordingApp::Start(std::shared_ptr<api::Driver>) { std::abort(); }

void SqliteExec(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it has to be closed.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  char* err = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite: " + message);
}

}  // namespace rowcast::services::testing

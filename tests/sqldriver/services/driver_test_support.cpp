#include "driver_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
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
  changed_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
  return samples_;
}

Status RecordingApp::WritePoints(const Context& ctx, const entity::Point& point) {
  std::function<bool()> release;
  {
    std::lock_guard lock(mu_);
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

LogCapture::LogCapture(logger::LogLevel level) : path_(dir_ / "driver.log") {
  logger::Config config;
  config.Level = level;
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = path_;
  logger::InitLogger(config);
}

LogCapture::~LogCapture() { logger::InitLogger(logger::Config{}); }

std::string LogCapture::Text() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<nlohmann::json> LogCapture::Records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& r : Records()) out.push_back(r.value("msg", ""));
  return out;
}

std::vector<nlohmann::json> LogCapture::WithMessage(std::string_view msg) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Records()) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (const std::string& m : Messages()) {
      if (m.find(needle) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void SqliteExec(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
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

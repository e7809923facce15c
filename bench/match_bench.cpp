// match_bench: what the table job's matching costs per row, at 10 and at
// 10,000 devices per table. Rows come from memory (no database), samples go
// to a host that drops them, and logging is at warning level, so the figure
// is typing, device look-up and building the sample.
//
// Prints "<figure>: <value> <unit> (goal ...)"; the goal is that a table of
// 10,000 devices costs at most 1.5 times as much per row as one of 10.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sdk/api/driver.h"
#include "sdk/logger/logger.h"
#include "sqldriver/models/models.h"
#include "sqldriver/services/jobs.h"

namespace rowcast {
namespace {

// Times one pass of mapMatchDeviceAndSend over rows held in memory and reports nanoseconds per row
// for a small and a large device table. NsPerRow builds the table, the rows and the device index,
// then hands them to the matching together with a MemoryRows as the result set and a DroppingApp
// as the host. The host's sample count afterwards shows whether each row became a sample. main
// sets up logging first, then alternates the two table sizes and compares their best times.
constexpr int kTags = 10;
constexpr int kRows = 100000;

// A result set over a vector, read once from front to back. Next must return true before values is
// called, because the position starts outside the rows.
class MemoryRows final : public sql::Rows {
 public:
  MemoryRows(std::vector<sql::Column> columns, std::vector<std::vector<Value>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<sql::Column>& columns() const override { return columns_; }
  // The first call wraps the position from the largest size_t to 0, so an empty set gives false at
  // once and one of two rows gives true, true, false.
  Result<bool> Next() override { return ++at_ < rows_.size(); }
  const std::vector<Value>& values() const override { return rows_[at_]; }

 private:
  std::vector<sql::Column> columns_;
  std::vector<std::vector<Value>> rows_;
  std::size_t at_ = static_cast<std::size_t>(-1);
};

// Counts samples and discards them, so the timed run includes no publishing cost.
class DroppingApp final : public api::App {
 public:
  std::size_t samples = 0;
  Status WritePoints(const Context&, const entity::Point&) override {
    ++samples;
    return {};
  }
  Status FindDevice(const Context&, const std::string&, const std::string&, Value&) override { return {}; }
  std::string GetProjectId() const override { return ""; }
  void LogDebug(const std::string&, const std::string&, const Value&) override {}
  void LogError(const std::string&, const std::string&, const Value&) override {}
  void LogInfo(const std::string&, const std::string&, const Value&) override {}
  void LogWarn(const std::string&, const std::string&, const Value&) override {}
  Status RunLog(const Context&, const entity::Log&) override { return {}; }
  [[noreturn]] void Start(std::shared_ptr<api::Driver>) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&, const Map&) override { return {}; }
  Status WriteEvent(const Context&, const entity::Event&) override { return {}; }
  Status WriteWarning(const Context&, const entity::Warn&) override { return {}; }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const entity::WarnRecovery&) override {
    return {};
  }
};

// Each call builds its own data, so no state carries over between rounds.
double NsPerRow(int devices) {
  models::Table table;
  table.Id = "t1";
  table.DeviceConfig.Settings.LogicalUid = "deviceId";
  std::vector<sql::Column> columns{{"deviceId", "VARCHAR"}};
  for (int t = 0; t < kTags; ++t) {
    models::Tag tag;
    tag.ID = fmt::format("tag{}", t);
    tag.ColumnName = fmt::format("c{}", t);
    table.DeviceConfig.Tags.push_back(tag);
    // Column t + 1 belongs to tag t, since the id column comes first; the rows below must keep
    // this order and these types.
    columns.push_back({tag.ColumnName, t % 2 ? "DECIMAL" : "INT"});
  }
  for (int d = 0; d < devices; ++d) {
    models::Device device;
    device.Id = fmt::format("dev{}", d);
    device.Table = table.Id;
    table.Devices.push_back(device);
  }
  std::vector<std::vector<Value>> rows;
  rows.reserve(kRows);
  for (int r = 0; r < kRows; ++r) {
    // Device ids repeat in turn: with 10 devices, row 23 belongs to dev3, and each device gets
    // 10,000 rows; with 10,000 devices, each gets 10.
    std::vector<Value> row{Value(fmt::format("dev{}", r % devices))};
    // Odd tags carry text and even ones integers: row 7 holds 7 for c0 and "7.5" for c1.
    for (int t = 0; t < kTags; ++t) row.push_back(t % 2 ? Value(fmt::format("{}.5", r)) : Value(std::int64_t{r}));
    rows.push_back(std::move(row));
  }
  MemoryRows result(columns, std::move(rows));
  DroppingApp app;
  // Built before the clock starts, so the figure leaves out the cost of indexing the devices.
  const services::DeviceIndex index(table.Devices);
  services::JobCounters counts;
  const auto start = std::chrono::steady_clock::now();
  Result<services::Reading> s = services::mapMatchDeviceAndSend(Context(), app, result, table, index, counts);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A run that skipped rows would look fast, so anything but one sample per row ends the benchmark
  // without a figure.
  if (!s || *s != services::Reading::kComplete || app.samples != kRows) {
    std::fprintf(stderr, "matching failed: %s, %zu samples\n", s ? "" : s.error().text().c_str(), app.samples);
    std::exit(1);
  }
  return std::chrono::duration<double, std::nano>(elapsed).count() / kRows;
}

}  // namespace
}  // namespace rowcast

int main() {
  using namespace rowcast;
  logger::Config config;
  config.Level = logger::WarnLevel;
  config.Output = "stderr";
  logger::InitLogger(config);
  // Best of three rounds each, alternating, so both see the same machine.
  double few = 1e18, many = 1e18;
  for (int round = 0; round < 3; ++round) {
    few = std::min(few, NsPerRow(10));
    many = std::min(many, NsPerRow(10000));
  }
  std::printf("match_ns_per_row_10: %.1f ns\n", few);
  std::printf("match_ns_per_row_10000: %.1f ns\n", many);
  std::printf("match_ratio_10000_to_10: %.2f (goal <= 1.5)\n", many / few);
}

// A Start through the driver: the input is the instance configuration
// document of a Start, with every "$DB" standing for the path of a SQLite
// database made for the run. The driver decodes and resolves it, opens its
// pools and schedules its jobs, first as a first start, then again as a
// restart. Every table and device that reads that database is then run once,
// as a tick of its job runs it (statement, value typing, matching rows to
// devices, samples), handing its samples to a recording host.
//
// Only that database is ever read: a job of any other data source is
// scheduled but never runs (the driver is gone, with its scheduler, long
// before the first tick).
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "driver_test_support.h"
#include "fuzz_support.h"
#include "sdk/logger/logger.h"
#include "sqldriver/models/models.h"
#include "sqldriver/services/database_driver.h"
#include "sqldriver/services/jobs.h"
#include "sqldriver/sources/kinds.h"
#include "sqldriver/sources/resolve.h"

namespace {

namespace models = rowcast::models;
namespace services = rowcast::services;
namespace sources = rowcast::sources;
using rowcast::Context;

// Values of every kind a SQLite column gives, and ids that match the seed
// documents' devices.
constexpr const char* kSchema = R"(
CREATE TABLE pumps (deviceId TEXT, flow REAL, pressure INTEGER, state TEXT, raw BLOB, note TEXT);
INSERT INTO pumps VALUES ('pump-1', 12.5, 3, 'on', x'00ff', NULL), ('pump-2', -0.1, 9223372036854775807, '1.5e3', x'', 'x'),
  ('pump-1', 1e308, -9223372036854775808, 'true', NULL, '');
CREATE TABLE tanks (deviceId INTEGER, level REAL);
INSERT INTO tanks VALUES (1, 4.2), (2, NULL);
)";

const std::string& DatabasePath() {
  static const rowcast::testing::TempDir dir;
  static const std::string path = [] {
    std::string p = dir / "fuzz.db";
    services::testing::SqliteExec(p, kSchema);
    return p;
  }();
  return path;
}

// The input with each "$DB" replaced by the database's path.
std::string WithDatabase(std::string_view input) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t mark = input.find("$DB", at);
    out.append(input.substr(at, mark - at));
    if (mark == std::string_view::npos) return out;
    out += DatabasePath();
    at = mark + 3;
  }
}

bool ReadsTheDatabase(const models::DeviceConfig& config) {
  const models::ResolvedSource source = sources::SourceOf(config);
  return source.source.backend == "sqlite3" && source.source.fields && source.source.fields->file == DatabasePath();
}

// The database's pools read only, so that no statement of an input changes
// what the next input reads.
rowcast::Result<std::shared_ptr<rowcast::sql::Pool>> OpenReadOnly(const models::DeviceConfig& config) {
  rowcast::sql::Options options;
  options.sqlite_read_only = true;
  return sources::Open(sources::SourceOf(config).source, options);
}

// One tick of every job that reads the database.
void RunJobs(std::string_view document, services::testing::RecordingApp& app) {
  rowcast::Result<models::Config> decoded = models::DecodeConfig(document);
  if (!decoded || !sources::ResolveConfig(*decoded)) return;
  const auto config = std::make_shared<const models::Config>(std::move(*decoded));
  std::atomic<rowcast::api::App*> host{&app};
  for (const models::Table& table : config->Tables) {
    const std::shared_ptr<const models::Table> shared(config, &table);
    if (ReadsTheDatabase(table.DeviceConfig)) {
      if (auto pool = OpenReadOnly(table.DeviceConfig)) {
        services::TableJob(shared, *pool, Context(), host).Run();
        (void)(*pool)->Close();
      }
    }
    for (const models::Device& device : table.Devices) {
      const models::DeviceConfig& own = *device.DeviceConfig;
      if (!services::HasOwnDatabase(device) || !ReadsTheDatabase(own)) continue;
      if (auto pool = OpenReadOnly(own)) {
        services::DeviceJob(shared, device, *pool, Context(), host).Run();
        (void)(*pool)->Close();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)DatabasePath();
  // Every record is formatted, and goes to standard output (which scripts/fuzz.sh closes).
  rowcast::logger::InitLogger({.Level = rowcast::logger::DebugLevel, .Output = "stdout"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string document = WithDatabase(rowcast::fuzz::Text(data, size));
  services::testing::RecordingApp app;
  {
    services::DatabaseDriver driver(services::DriverOptions{.exit = [](int) {}});
    if (driver.Start(Context(), app, document)) (void)driver.Start(Context(), app, document);
  }
  RunJobs(document, app);
  return 0;
}

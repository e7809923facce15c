// Logger throughput and the cost of a suppressed record.
//
// Records go to standard error, which is pointed at /dev/null, so the figures
// are formatting, locking and one write(2) per record on one core. Beside
// them, threads logging at once to a log file as the service writes it
// (log.output "file", no rotation during the run): the process CPU per
// record, and records per second, of two threads at once over one thread. Each record
// carries six context fields (module, group, table, tableData, suggest,
// detail) plus the host identity every host record has (logType, service,
// projectId), through a logger derived once with WithContext.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cpu_time.h"
#include "sdk/logger/logger.h"

namespace {

using rowcast::Context;
using namespace rowcast::logger;
using Clock = std::chrono::steady_clock;

Context SixFields() {
  Context ctx = NewTDContext(Context(), "table-0001", "device-0042");
  ctx = NewModuleContext(ctx, "采集");
  ctx = NewGroupContext(ctx, "group-7");
  ctx = NewSuggestContext(ctx, "检查数据库地址");
  ctx = NewDetailContext(ctx, "dial tcp 10.0.0.1:3306: connection refused");
  return ctx;
}

Config BenchConfig(std::string format) {
  Config config;
  config.Format = std::move(format);
  config.Output = "stderr";
  config.Level = InfoLevel;
  config.Syslog = {"proj-svc-drv", "proj"};
  return config;
}

template <class F>
double SecondsFor(long n, F&& body) {
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) body(i);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records per second written through one derived logger.
double RecordsPerSecond(const std::string& format, long n) {
  InitLogger(BenchConfig(format));
  Logger log = WithContext(SixFields());
  SecondsFor(n / 10, [&](long i) { log.Infof("采集完成: {} 行", i); });  // warm-up
  return static_cast<double>(n) / SecondsFor(n, [&](long i) { log.Infof("采集完成: {} 行", i); });
}

// Records per second when each record derives its logger from the context,
// the usual way a task logs.
double ContextRecordsPerSecond(long n) {
  InitLogger(BenchConfig("json"));
  Context ctx = SixFields();
  return static_cast<double>(n) / SecondsFor(n, [&](long i) { WithContext(ctx).Infof("采集完成: {} 行", i); });
}

double SuppressedNanos(long n) {
  InitLogger(BenchConfig("json"));
  Logger log = WithContext(SixFields());
  SecondsFor(n / 10, [&](long i) { log.Debugf("行: {}", i); });
  return SecondsFor(n, [&](long i) { log.Debugf("行: {}", i); }) * 1e9 / static_cast<double>(n);
}

double PackageSuppressedNanos(long n) {
  InitLogger(BenchConfig("json"));
  return SecondsFor(n, [&](long i) { Debugf("行: {}", i); }) * 1e9 / static_cast<double>(n);
}

struct FileRun {
  double records_per_s;
  double cpu_per_record_s;  // of the whole process
  std::uint64_t dropped;    // records the log's queue could not take
};

// A message of the shape and size of the line a published sample logs at
// information level: Chinese around a kilobyte of the sample's plain text.
std::string SampleMessage() {
  std::string point = "{Table:table-0001 ID:device-000042 CID: Fields:[";
  for (const char* id : {"current", "flow_rate", "frequency", "humidity", "level", "power", "pressure", "speed",
                         "temperature", "voltage"}) {
    point += fmt::format("{{Tag:{{ID:{} Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>}} Value:{}}} ", id,
                         1234.56);
  }
  point.back() = ']';
  point += " UnixTime:1799107408005 FieldTypes:map[]}";
  return point;
}

// `threads` threads each logging `n` records at once to a fresh log file in
// `dir`; short records, or sample lines.
FileRun FileRecords(const std::filesystem::path& dir, int threads, long n, bool sample_lines = false) {
  Config config = BenchConfig("json");
  config.Output = "file";
  config.OutputFile = (dir / "bench.log").string();
  config.RotationSize = 4096;  // megabytes: no rotation, no compression in the run
  InitLogger(config);
  const double cpu_start = rowcast::bench::ProcessCpuSeconds();
  const auto start = Clock::now();
  {
    std::vector<std::jthread> loggers;
    for (int t = 0; t < threads; ++t) {
      loggers.emplace_back([n, sample_lines] {
        Logger log = WithContext(SixFields());
        const std::string point = SampleMessage();
        for (long i = 0; i < n; ++i) {
          if (sample_lines) log.Infof("设备表={},设备={},发送数据:{},成功", "table-0001", i, point);
          else log.Infof("采集完成: {} 行", i);
        }
      });
    }
  }
  Flush();  // the records still queued are part of the run
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = rowcast::bench::ProcessCpuSeconds() - cpu_start;
  const std::uint64_t dropped = DroppedRecords();
  InitLogger(BenchConfig("json"));  // closes the file
  std::filesystem::remove(config.OutputFile);
  const double records = static_cast<double>(n) * threads;
  return {records / seconds, cpu / records, dropped};
}

}  // namespace

int main() {
  int devnull = ::open("/dev/null", O_WRONLY);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(devnull, STDERR_FILENO);
  ::close(devnull);

  constexpr long kRecords = 2'000'000;
  double json = RecordsPerSecond("json", kRecords);
  double text = RecordsPerSecond("text", kRecords);
  double perRecordContext = ContextRecordsPerSecond(kRecords / 4);
  double suppressed = SuppressedNanos(200'000'000);
  double packageSuppressed = PackageSuppressedNanos(20'000'000);

  char dir_template[] = "/tmp/rowcast-logger-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  constexpr long kFileRecords = 200'000;
  FileRecords(dir_template, 1, kFileRecords / 10);  // warm-up
  const FileRun one = FileRecords(dir_template, 1, kFileRecords);
  const FileRun two = FileRecords(dir_template, 2, kFileRecords);
  const FileRun lines = FileRecords(dir_template, 1, kFileRecords / 2, true);
  std::filesystem::remove_all(dir_template);

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::printf("info: json records with WithContext per record: %.0f records/s\n", perRecordContext);
  std::printf("info: suppressed debug through the package-level Debugf: %.1f ns\n", packageSuppressed);
  std::printf("json_records_per_s: %.0f records/s (goal >= 1000000)\n", json);
  std::printf("text_records_per_s: %.0f records/s (goal >= 1000000)\n", text);
  std::printf("suppressed_debug_ns: %.2f ns (goal <= 20)\n", suppressed);
  std::printf("info: to a log file, one thread %.0f records/s (%.2f us CPU each), two threads %.0f records/s (%.2f us)\n",
              one.records_per_s, one.cpu_per_record_s * 1e6, two.records_per_s, two.cpu_per_record_s * 1e6);
  std::printf("info: records the log file's queue dropped: %llu of one thread's, %llu of two threads'\n",
              static_cast<unsigned long long>(one.dropped), static_cast<unsigned long long>(two.dropped));
  std::printf("info: sample lines (%zu-byte messages) to a log file: %.0f records/s, %.2f us CPU each, %llu dropped\n",
              SampleMessage().size(), lines.records_per_s, lines.cpu_per_record_s * 1e6,
              static_cast<unsigned long long>(lines.dropped));
  std::printf("file_records_per_s_two_threads_over_one: %.2f\n", two.records_per_s / one.records_per_s);
  std::printf("file_cpu_per_record_two_threads_over_one: %.2f (goal <= 1.0)\n",
              two.cpu_per_record_s / one.cpu_per_record_s);
  return 0;
}

// The exposition text: what a scrape of given instruments reads, byte for byte.
#include "sdk/metrics/metrics.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/metrics/process.h"

namespace rowcast::metrics {
namespace {

constexpr Family kRuns{"rowcast_table_runs_total", Type::kCounter, "Runs of a table job."};
constexpr Family kBuffered{"rowcast_queue_messages_buffered", Type::kGauge, "Messages kept now."};
// Bounds and observations are exact in binary, so the rendered bounds and the sum are free of
// rounding.
constexpr double kBounds[] = {0.125, 1, 2.5};
constexpr Family kRunSeconds{"rowcast_table_run_duration_seconds", Type::kHistogram, "Run time."};

// One row of the table: `add` fills an empty Exposition and `text` is the complete output expected
// from it.
struct Case {
  const char* name;
  std::function<void(Exposition&)> add;
  const char* text;
};

class ExpositionTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExpositionTest, RendersTheTextFormat) {
  Exposition out;
  GetParam().add(out);
  EXPECT_EQ(out.Text(), GetParam().text);
}

// The first row uses the largest 64-bit value because a double cannot hold it: a counter passed
// through one would come out as 18446744073709551616. Label values escape the quote, the backslash
// and the line feed, and leave UTF-8 bytes alone; help text leaves quotes alone too.
const Case kCases[] = {
    {"CounterWithoutLabels", [](Exposition& e) { e.Add(kRuns, {}, std::uint64_t{18446744073709551615u}); },
     "# HELP rowcast_table_runs_total Runs of a table job.\n"
     "# TYPE rowcast_table_runs_total counter\n"
     "rowcast_table_runs_total 18446744073709551615\n"},
    {"LabelValuesAreEscaped",
     [](Exposition& e) { e.Add(kRuns, {{"table", "a\"b\\c\nd"}, {"device", "é"}}, std::uint64_t{3}); },
     "# HELP rowcast_table_runs_total Runs of a table job.\n"
     "# TYPE rowcast_table_runs_total counter\n"
     "rowcast_table_runs_total{table=\"a\\\"b\\\\c\\nd\",device=\"é\"} 3\n"},
    {"HelpEscapesBackslashAndLineFeedOnly",
     [](Exposition& e) { e.Add(Family{"x", Type::kGauge, "a \"q\" \\ b\nc"}, {}, std::int64_t{-2}); },
     "# HELP x a \"q\" \\\\ b\\nc\n# TYPE x gauge\nx -2\n"},
    {"SamplesGroupUnderTheirFamilyInFirstSeenOrder",
     [](Exposition& e) {
       e.Add(kRuns, {{"table", "t1"}}, std::uint64_t{1});
       e.Add(kBuffered, {{"queue", "mqtt"}}, std::int64_t{7});
       // Returns to the first family after another one was added. The sample must join its
       // family's block, as the format wants the lines of a family together under one header.
       e.Add(kRuns, {{"table", "t2"}}, std::uint64_t{2});
     },
     "# HELP rowcast_table_runs_total Runs of a table job.\n"
     "# TYPE rowcast_table_runs_total counter\n"
     "rowcast_table_runs_total{table=\"t1\"} 1\n"
     "rowcast_table_runs_total{table=\"t2\"} 2\n"
     "# HELP rowcast_queue_messages_buffered Messages kept now.\n"
     "# TYPE rowcast_queue_messages_buffered gauge\n"
     "rowcast_queue_messages_buffered{queue=\"mqtt\"} 7\n"},
    {"HistogramBucketsAreCumulativeWithInfSumAndCount",
     [](Exposition& e) {
       Histogram h(kBounds);
       // Bounds are inclusive, so 0.0625 and 0.125 both fall in the first bucket. Each later line
       // adds to the one before: 2, then 3 with 0.75, 4 with 2.0, and 5 at +Inf with 9.0. The sum
       // is 11.9375.
       for (double v : {0.0625, 0.125, 0.75, 2.0, 9.0}) h.Observe(v);
       e.Add(kRunSeconds, {{"table", "t1"}}, h);
     },
     "# HELP rowcast_table_run_duration_seconds Run time.\n"
     "# TYPE rowcast_table_run_duration_seconds histogram\n"
     "rowcast_table_run_duration_seconds_bucket{table=\"t1\",le=\"0.125\"} 2\n"
     "rowcast_table_run_duration_seconds_bucket{table=\"t1\",le=\"1\"} 3\n"
     "rowcast_table_run_duration_seconds_bucket{table=\"t1\",le=\"2.5\"} 4\n"
     "rowcast_table_run_duration_seconds_bucket{table=\"t1\",le=\"+Inf\"} 5\n"
     "rowcast_table_run_duration_seconds_sum{table=\"t1\"} 11.9375\n"
     "rowcast_table_run_duration_seconds_count{table=\"t1\"} 5\n"},
    {"EmptyHistogramWithoutLabels",
     [](Exposition& e) { e.Add(kRunSeconds, {}, Histogram(kBounds)); },
     "# HELP rowcast_table_run_duration_seconds Run time.\n"
     "# TYPE rowcast_table_run_duration_seconds histogram\n"
     "rowcast_table_run_duration_seconds_bucket{le=\"0.125\"} 0\n"
     "rowcast_table_run_duration_seconds_bucket{le=\"1\"} 0\n"
     "rowcast_table_run_duration_seconds_bucket{le=\"2.5\"} 0\n"
     "rowcast_table_run_duration_seconds_bucket{le=\"+Inf\"} 0\n"
     "rowcast_table_run_duration_seconds_sum 0\n"
     "rowcast_table_run_duration_seconds_count 0\n"},
    {"SpecialFloatValues",
     [](Exposition& e) {
       const Family g{"g", Type::kGauge, "h"};
       e.Add(g, {{"v", "inf"}}, std::numeric_limits<double>::infinity());
       e.Add(g, {{"v", "-inf"}}, -std::numeric_limits<double>::infinity());
       e.Add(g, {{"v", "nan"}}, std::nan(""));
       // The exponent is written with at least two digits, so this reads 1.5e-07.
       e.Add(g, {{"v", "small"}}, 1.5e-7);
     },
     "# HELP g h\n# TYPE g gauge\ng{v=\"inf\"} +Inf\ng{v=\"-inf\"} -Inf\ng{v=\"nan\"} NaN\ng{v=\"small\"} 1.5e-07\n"},
};

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExpositionTest, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

// A minimal collector with one counter, labelled by table. `runs` is public so that a test can
// change it directly, and Collect reads its value at the time of the scrape.
class Fixed final : public Collector {
 public:
  explicit Fixed(std::string table) : table_(std::move(table)) {}
  void Collect(Exposition& out) const override { out.Add(kRuns, {{"table", table_}}, runs.value()); }
  Counter runs;

 private:
  const std::string table_;
};

// A collector is scraped for as long as its Registration lives. The test keeps t1 and t2 alive to
// the end, so a sample that vanishes does so because the registration ended and not because the
// collector was destroyed.
TEST(RegistryTest, ScrapesWhatIsRegisteredUntilItsRegistrationGoes) {
  Registry registry;
  auto t1 = std::make_shared<Fixed>("t1");
  auto t2 = std::make_shared<Fixed>("t2");
  t1->runs.Add(4);
  Registry::Registration first = registry.Add(t1);
  {
    Registry::Registration second = registry.Add(t2);
    // A counter that was never increased still shows, with the value 0.
    EXPECT_NE(registry.Scrape().find("rowcast_table_runs_total{table=\"t2\"} 0\n"), std::string::npos);
  }
  EXPECT_EQ(registry.Scrape(),
            "# HELP rowcast_table_runs_total Runs of a table job.\n"
            "# TYPE rowcast_table_runs_total counter\n"
            "rowcast_table_runs_total{table=\"t1\"} 4\n");
  // The move hands the registration over: the emptied `first` must not remove t1, neither now nor
  // when it is destroyed at the end of the test.
  Registry::Registration moved = std::move(first);
  EXPECT_NE(registry.Scrape().find("t1"), std::string::npos);
  // Assigning an empty Registration gives up the one held, just as destruction does.
  moved = {};
  // With no samples there are no HELP or TYPE lines either.
  EXPECT_EQ(registry.Scrape(), "");
}

TEST(RegistryTest, ARegistrationMayOutliveItsRegistry) {
  // Declared outside the inner block so that the registry is destroyed first, while this still
  // refers to it.
  Registry::Registration kept;
  {
    Registry registry;
    kept = registry.Add(std::make_shared<Fixed>("t1"));
  }
  kept = {};  // nothing to remove from, nothing to crash on
}

// The readings differ from run to run, so the test looks for the text in front of each value. A
// leading "\n" ties a name to the start of a sample line, so a mention in the help text does not
// count. The first two strings also require the TYPE line to stand directly above its sample. The
// build info has a fixed value of 1 and is matched in full.
TEST(ProcessCollectorTest, ReadsThisProcess) {
  Exposition out;
  ProcessCollector("v9.9.9").Collect(out);
  const std::string text = out.Text();
  for (const char* line : {"# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes ",
                           "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total ",
                           "\nprocess_open_fds ", "\nprocess_threads ", "\nprocess_start_time_seconds ",
                           "\nrowcast_build_info{version=\"v9.9.9\"} 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace rowcast::metrics

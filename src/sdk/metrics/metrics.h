// metrics: what rowcast counts for Prometheus, and the page a scrape reads.
//
// The instruments (Counter, Gauge, Histogram) are plain members of the
// objects that count: a table job holds its own, a queue its own. Updating
// one is a relaxed atomic operation: no lock, no allocation, no lookup, so
// the sample path pays next to nothing for being counted. What such an
// object counts reaches a scrape through a Collector registered with the
// Registry that whoever owns the object was handed.
//
// A scrape (Registry::Scrape) asks every registered collector to write its
// samples into an Exposition, which groups them by family and renders the
// text exposition format 0.0.4: one "# HELP" and "# TYPE" line per family,
// then its samples, label values escaped.
//
// Thread-safety: instruments may be updated and read from any thread at any
// time; a scrape may see one counter of an object a little ahead of
// another, never a torn value. Registry is safe for concurrent use; an
// Exposition belongs to one scrape.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rowcast::metrics {

// A count that only goes up.
class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(std::int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Observations counted into buckets with fixed upper bounds (ascending,
// the +Inf bucket implied), with their count and sum.
class Histogram {
 public:
  // `bounds` must outlive the histogram (a static array, as a rule).
  explicit Histogram(std::span<const double> bounds);

  void Observe(double v) noexcept;

  std::span<const double> bounds() const { return bounds_; }
  // Observations not above bounds()[i]; i == bounds().size() is +Inf, the count.
  std::uint64_t cumulative(std::size_t i) const noexcept;
  double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::span<const double> bounds_;
  // One per bound plus +Inf; not cumulative, so an observation touches one.
  const std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

// Durations of runs that take from milliseconds to minutes, in seconds.
inline constexpr double kRunSecondsBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                1,     2.5,  5,     10,   30,  60,  300};

enum class Type { kCounter, kGauge, kHistogram };

// A metric family: name, type and help text. Families are static constants
// (their text must outlive the Exposition that names them).
struct Family {
  std::string_view name;
  Type type;
  std::string_view help;
};

struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::initializer_list<Label>;

// The text of one scrape. Samples may be added family by family in any
// order; Text() lists each family once, in the order families were first
// added, its samples in the order they came.
class Exposition {
 public:
  void Add(const Family& family, Labels labels, std::uint64_t value);
  void Add(const Family& family, Labels labels, std::int64_t value);
  void Add(const Family& family, Labels labels, double value);
  void Add(const Family& family, Labels labels, const Histogram& histogram);

  std::string Text() const;

 private:
  // The text of `family` so far, opened with its HELP and TYPE lines.
  std::string& Body(const Family& family);
  void Sample(std::string& out, std::string_view name, std::string_view suffix, Labels labels,
              const Label* extra, std::string_view value);

  std::vector<std::string> bodies_;                          // in first-added order
  std::unordered_map<std::string_view, std::size_t> index_;  // family name -> bodies_ position
};

// Writes what one object counts into a scrape.
// The status page: what an operator looks at first, one JSON object per job
// and per queue, e.g. {"jobs":[{"table":"t1",...}],"queues":[{...}]}.
class StatusPage {
 public:
  // `object`: the JSON text of one object.
  void AddJob(std::string object) { jobs_.push_back(std::move(object)); }
  void AddQueue(std::string object) { queues_.push_back(std::move(object)); }
  std::string Text() const;

 private:
  std::vector<std::string> jobs_;
  std::vector<std::string> queues_;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(Exposition& out) const = 0;
  // What the object adds to the status page; most add nothing.
  virtual void AddStatus(StatusPage&) const {}
};

// The collectors a scrape asks, in registration order.
class Registry {
 public:
  // Keeps a collector registered while it lives; moving hands that on.
  // Harmless when it outlives the registry.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Registry;
    struct State;
    Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void Release();

    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Scrapes ask `collector` until the returned registration goes.
  [[nodiscard]] Registration Add(std::shared_ptr<const Collector> collector);

  // The page: every collector's samples in the text exposition format.
  std::string Scrape() const;
  // The status page's JSON text, from every collector in registration order.
  std::string Status() const;

 private:
  std::vector<std::shared_ptr<const Collector>> Collectors() const;

  std::shared_ptr<Registration::State> state_;
};

// The text of `value` as the exposition format writes it: integers exactly,
// "+Inf", "-Inf", "NaN", others in their shortest exact form.
std::string FormatValue(double value);

}  // namespace rowcast::metrics

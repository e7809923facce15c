/*
 * Counts observations and renders two pages on demand: the metrics text and the JSON status page.
 * Collectors are registered under increasing ids in a state shared with their registrations. A
 * scrape copies that list under the lock, then calls each collector without it. Samples are
 * appended to one text per family and joined at the end. Histograms are updated with relaxed
 * atomics, so observing takes no lock.
 */
#include "sdk/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "sdk/base/mutex.h"

namespace rowcast::metrics {
namespace {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  // Reached only when `type` holds a value outside the enumerators.
  return "untyped";
}

// HELP text escapes backslash and line feed; label values the double quote as well.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default: out += c;
    }
  }
}

}  // namespace

// NaN and the infinities are handled first because fmt spells them "nan" and "inf", not the way
// the exposition format does.
std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// ---------------------------------------------------------------------------
// Histogram

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double v) noexcept {
  // Finds the first bound not below `v`, so a value equal to a bound counts in that bound's
  // bucket. With bounds 0.005, 0.01, 0.025, the value 0.01 gives index 1, 0.02 gives 2, and 0.03
  // gives 3, the extra +Inf slot.
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::uint64_t Histogram::cumulative(std::size_t i) const noexcept {
  std::uint64_t n = 0;
  // The second condition keeps an `i` beyond the +Inf slot inside the array; such a call returns
  // the total.
  for (std::size_t b = 0; b <= i && b <= bounds_.size(); ++b) n += buckets_[b].load(std::memory_order_relaxed);
  return n;
}

// ---------------------------------------------------------------------------
// Exposition

std::string& Exposition::Body(const Family& family) {
  // The position is that of the body about to be appended, so index and vector must grow together.
  // The returned reference holds only until another new family is added, which may reallocate
  // `bodies_`.
  auto [it, added] = index_.try_emplace(family.name, bodies_.size());
  if (!added) return bodies_[it->second];
  std::string& body = bodies_.emplace_back();
  fmt::format_to(std::back_inserter(body), "# HELP {} ", family.name);
  AppendEscaped(body, family.help, false);
  fmt::format_to(std::back_inserter(body), "\n# TYPE {} {}\n", family.name, TypeName(family.type));
  return body;
}

void Exposition::Sample(std::string& out, std::string_view name, std::string_view suffix, Labels labels,
                        const Label* extra, std::string_view value) {
  out.append(name).append(suffix);
  bool first = true;
  // The first label opens the brace and later ones add a comma, so a sample without labels gets no
  // braces. Labels {table="t1"} with an extra le of 0.5 give `{table="t1",le="0.5"}`.
  const auto label = [&](const Label& l) {
    out += first ? '{' : ',';
    first = false;
    out.append(l.name).append("=\"");
    AppendEscaped(out, l.value, true);
    out += '"';
  };
  for (const Label& l : labels) label(l);
  if (extra != nullptr) label(*extra);
  if (!first) out += '}';
  out += ' ';
  out.append(value);
  out += '\n';
}

void Exposition::Add(const Family& family, Labels labels, std::uint64_t value) {
  Sample(Body(family), family.name, "", labels, nullptr, fmt::format("{}", value));
}

void Exposition::Add(const Family& family, Labels labels, std::int64_t value) {
  Sample(Body(family), family.name, "", labels, nullptr, fmt::format("{}", value));
}

void Exposition::Add(const Family& family, Labels labels, double value) {
  Sample(Body(family), family.name, "", labels, nullptr, FormatValue(value));
}

void Exposition::Add(const Family& family, Labels labels, const Histogram& histogram) {
  std::string& body = Body(family);
  const std::span<const double> bounds = histogram.bounds();
  // One pass over the buckets, so that the cumulative counts agree with each other.
  std::uint64_t count = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    count = histogram.cumulative(i);
    // Kept in a named string because `bound` only views the text; a temporary would be gone before
    // Sample reads it.
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    const Label bound{"le", le};
    Sample(body, family.name, "_bucket", labels, &bound, fmt::format("{}", count));
  }
  Sample(body, family.name, "_sum", labels, nullptr, FormatValue(histogram.sum()));
  // Reuses the count of the last pass, so `_count` equals the +Inf bucket even while observations
  // continue.
  Sample(body, family.name, "_count", labels, nullptr, fmt::format("{}", count));
}

std::string Exposition::Text() const {
  std::string out;
  for (const std::string& body : bodies_) out += body;
  return out;
}

// ---------------------------------------------------------------------------
// Registry

struct Registry::Registration::State {
  Mutex mu;
  std::uint64_t last_id GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::shared_ptr<const Collector>> collectors GUARDED_BY(mu);
};

Registry::Registration& Registry::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Ends the registration held so far before taking over the other; otherwise its collector
    // would stay registered with nothing left to remove it.
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Registry::Registration::~Registration() { Release(); }

// Does nothing when the registry is gone, the registration is empty or was moved from, since the
// weak pointer then yields null.
void Registry::Registration::Release() {
  std::shared_ptr<State> state = state_.lock();
  state_.reset();
  if (!state) return;
  // Must be declared before the lock, as locals are destroyed in reverse order.
  std::shared_ptr<const Collector> gone;
  MutexLock lock(state->mu);
  auto it = state->collectors.find(id_);
  if (it == state->collectors.end()) return;
  // Destroyed after the lock is released: a collector may own what registers.
  gone = std::move(it->second);
  state->collectors.erase(it);
}

Registry::Registry() : state_(std::make_shared<Registration::State>()) {}

Registry::~Registry() = default;

Registry::Registration Registry::Add(std::shared_ptr<const Collector> collector) {
  MutexLock lock(state_->mu);
  // Ids start at 1 and only grow, so the ordered map iterates in registration order.
  const std::uint64_t id = ++state_->last_id;
  state_->collectors.emplace(id, std::move(collector));
  return Registration(state_, id);
}

// The copied pointers keep each collector alive through the scrape even if it is unregistered
// meanwhile, and let collectors register or unregister without meeting a held lock.
std::vector<std::shared_ptr<const Collector>> Registry::Collectors() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  MutexLock lock(state_->mu);
  collectors.reserve(state_->collectors.size());
  for (const auto& [id, c] : state_->collectors) collectors.push_back(c);
  return collectors;
}

std::string Registry::Scrape() const {
  Exposition out;
  for (const auto& c : Collectors()) c->Collect(out);
  return out.Text();
}

std::string Registry::Status() const {
  StatusPage page;
  for (const auto& c : Collectors()) c->AddStatus(page);
  return page.Text();
}

// Objects are inserted unchanged, so each must already be valid JSON. An empty page gives
// `{"jobs":[],"queues":[]}` and a line feed.
std::string StatusPage::Text() const {
  const auto list = [](std::string& out, const std::vector<std::string>& objects) {
    out += '[';
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (i) out += ',';
      out += objects[i];
    }
    out += ']';
  };
  std::string out = R"({"jobs":)";
  list(out, jobs_);
  out += R"(,"queues":)";
  list(out, queues_);
  out += "}\n";
  return out;
}

}  // namespace rowcast::metrics

#include "sqldriver/services/scheduler.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "sdk/base/time_format.h"

namespace rowcast::services {
namespace {

constexpr std::string_view kEveryPrefix = "@every ";

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The next run of a job whose period is too long for the clock: it never comes due.
constexpr Time kNever = Time::max();

// `from` + `every`, rounded down to a whole second; kNever when the sum does
// not fit the clock (a period of centuries would otherwise wrap into the past).
Time NextAfter(Time from, std::chrono::seconds every) {
  const Time start = std::chrono::floor<std::chrono::seconds>(from);
  if (every >= std::chrono::duration_cast<std::chrono::seconds>(kNever - start)) return kNever;
  return start + every;
}

Error ParseError(std::string_view descriptor, std::string_view reason) {
  return Error(fmt::format("failed to parse duration {}: {}", descriptor, reason));
}

}  // namespace

Result<std::chrono::seconds> ParseEvery(std::string_view descriptor) {
  if (!descriptor.starts_with(kEveryPrefix)) return Fail(fmt::format("unrecognized descriptor: {}", descriptor));
  std::string_view text = descriptor.substr(kEveryPrefix.size());
  if (text.size() < 2 || text.back() != 's') return Fail(ParseError(descriptor, fmt::format("invalid duration \"{}\"", text)));
  std::string_view digits = text.substr(0, text.size() - 1);
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Fail(ParseError(descriptor, fmt::format("invalid duration \"{}\"", text)));
  // The period must be representable in nanoseconds, as every clock here counts them.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (ec == std::errc::result_out_of_range || n > kMaxSeconds)
    return Fail(ParseError(descriptor, fmt::format("invalid duration \"{}\"", text)));
  if (negative || n < 1) n = 1;
  return std::chrono::seconds(n);
}

std::string FormatEntries(const std::vector<Entry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i) out += ' ';
    out += fmt::format("{{ID:{} Schedule:{} Next:{} Prev:{}}}", e.ID, e.Descriptor, FormatRFC3339(e.Next, TimeFraction::kNone),
                       e.Prev == Time{} ? std::string("<never>") : FormatRFC3339(e.Prev, TimeFraction::kNone));
  }
  out += ']';
  return out;
}

IntervalScheduler::IntervalScheduler(TaskPool& pool)
    : pool_(pool), timer_([this](std::stop_token stop) { Run(stop); }) {}

IntervalScheduler::~IntervalScheduler() {
  {
    // Under the lock: the timer cannot miss the stop between its look at
    // the stop token and its wait.
    MutexLock lock(mu_);
    timer_.request_stop();
  }
  wake_.NotifyAll();
}

Result<EntryID> IntervalScheduler::Add(std::string_view descriptor, std::function<void()> job) {
  Result<std::chrono::seconds> every = ParseEvery(descriptor);
  if (!every) return Fail(every.error());
  MutexLock lock(mu_);
  const EntryID id = ++last_id_;
  Item item{Entry{id, std::string(descriptor), *every, NextAfter(Now(), *every), Time{}},
            std::make_shared<const std::function<void()>>(std::move(job))};
  items_.emplace(id, std::move(item));
  ++changes_;
  wake_.NotifyAll();
  return id;
}

void IntervalScheduler::Remove(EntryID id) {
  MutexLock lock(mu_);
  items_.erase(id);
  ++changes_;
  wake_.NotifyAll();
}

std::vector<Entry> IntervalScheduler::Entries() const {
  std::vector<Entry> out;
  {
    MutexLock lock(mu_);
    out.reserve(items_.size());
    for (const auto& [id, item] : items_) out.push_back(item.entry);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Next < b.Next; });
  return out;
}

std::vector<IntervalScheduler::Job> IntervalScheduler::TakeDue(Time now) {
  std::vector<Job> due;
  for (auto& [id, item] : items_) {
    if (item.entry.Next > now) continue;
    due.push_back(item.job);
    item.entry.Prev = item.entry.Next;
    item.entry.Next = NextAfter(now, item.entry.Every);
  }
  return due;
}

Time IntervalScheduler::Soonest() const {
  Time soonest = kNever;
  for (const auto& [id, item] : items_) soonest = std::min(soonest, item.entry.Next);
  return soonest;
}

void IntervalScheduler::Run(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    const std::uint64_t seen = changes_;
    const Time soonest = Soonest();
    if (soonest == kNever) {
      while (changes_ == seen && !stop.stop_requested()) wake_.Wait(mu_);
      continue;
    }
    const Time now = Now();
    if (soonest > now) {
      // Add, Remove and the stop end the wait early; look again either way.
      const auto due = std::chrono::system_clock::time_point(soonest);
      while (changes_ == seen && !stop.stop_requested() && wake_.WaitUntil(mu_, due)) {
      }
      continue;
    }
    std::vector<Job> due = TakeDue(now);
    // Starting work is the pool's business; Add, Remove and Entries need not wait for it.
    lock.Unlock();
    for (Job& job : due) pool_.Submit([job = std::move(job)] { (*job)(); });
    lock.Lock();
  }
}

}  // namespace rowcast::services

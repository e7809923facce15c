// IntervalScheduler: runs jobs every n whole seconds.
//
// A job is added with the descriptor "@every <n>s" (n a whole number of
// seconds; an n below 1 counts as 1). Its first run comes n seconds after it
// is added, at a whole second, and then every n seconds; a run that would
// fall beyond what Time can hold (the year 2262) never comes. One timer thread
// keeps the time; each run is handed to the TaskPool given at construction,
// so a slow run never delays the timer or another job. The scheduler does
// not stop a run that takes longer than its period from overlapping the next;
// a job that must not overlap guards itself.
//
// Entries are listed (Entries) and removed (Remove) by the id Add returned.
// Removing an entry stops future runs; a run already handed to the pool
// finishes, holding its own reference to the job.
//
// Ownership: the scheduler borrows the pool, which must outlive it. The
// destructor stops the timer thread; runs already handed over belong to the
// pool from then on.
//
// Thread-safety: every method may be called from any thread, also from a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/mutex.h"
#include "sdk/base/task_pool.h"
#include "sdk/base/value.h"

namespace rowcast::services {

using EntryID = std::int64_t;

// One scheduled job as Entries lists it.
struct Entry {
  EntryID ID = 0;
  std::string Descriptor;            // the descriptor it was added with
  std::chrono::seconds Every{};  // the period in effect
  Time Next{};                  // the next run; Time::max() when it never comes
  Time Prev{};                  // the last run; zero before the first
};

// The period of an "@every <n>s" descriptor, at least one second. Fails on
// any other form, and on an n whose nanoseconds do not fit 64 bits.
Result<std::chrono::seconds> ParseEvery(std::string_view descriptor);

// "[{ID:1 Schedule:@every 5s Next:... Prev:...} ...]" for logs.
std::string FormatEntries(const std::vector<Entry>& entries);

class IntervalScheduler {
 public:
  explicit IntervalScheduler(TaskPool& pool);
  ~IntervalScheduler();
  IntervalScheduler(const IntervalScheduler&) = delete;
  IntervalScheduler& operator=(const IntervalScheduler&) = delete;

  // Schedules `job`; fails (and schedules nothing) when ParseEvery refuses `descriptor`.
  Result<EntryID> Add(std::string_view descriptor, std::function<void()> job) EXCLUDES(mu_);

  // Stops future runs of the entry; an unknown id is ignored.
  void Remove(EntryID id) EXCLUDES(mu_);

  // The scheduled entries, soonest first.
  std::vector<Entry> Entries() const EXCLUDES(mu_);

 private:
  using Job = std::shared_ptr<const std::function<void()>>;
  struct Item {
    Entry entry;
    Job job;
  };

  void Run(std::stop_token stop) EXCLUDES(mu_);
  // The jobs due at `now`, each with its next run moved on.
  std::vector<Job> TakeDue(Time now) REQUIRES(mu_);
  // The soonest next run of all entries; Time::max() when none will ever come.
  Time Soonest() const REQUIRES(mu_);

  TaskPool& pool_;

  mutable Mutex mu_;
  CondVar wake_;  // Add, Remove and the stop (requested with mu_ held)
  std::map<EntryID, Item> items_ GUARDED_BY(mu_);
  EntryID last_id_ GUARDED_BY(mu_) = 0;
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;  // counts Add and Remove, to wake the timer

  std::jthread timer_;  // last: starts after everything it uses
};

}  // namespace rowcast::services

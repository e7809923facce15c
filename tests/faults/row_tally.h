// The rows of a fault test's table and how they arrive: a SQLite table r of
// rows seq 1..n spread over devices, and a tally of the "seq" point of each
// message a subscriber receives.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rowcast::testing {

// Creates table r (dev TEXT, seq INTEGER) in the SQLite file `file`: `rows`
// rows, seq 1..rows, row i belonging to device "d<i % devices>".
void MakeRows(const std::string& file, int rows, int devices);

// Counts the "seq" point of each message: the rows seen (each seq once), the
// repeats, the messages without a seq of the table, and the first sightings
// of a device's rows that came below its last one (out of order).
// Thread-safety: all members may be called from any thread.
class RowTally {
 public:
  explicit RowTally(int rows) : seen_(static_cast<std::size_t>(rows) + 1) {}

  void Add(std::string_view topic, std::string_view payload);

  std::size_t rows();
  std::size_t repeats();
  std::size_t foreign();
  std::size_t out_of_order();

 private:
  std::mutex mu_;
  std::vector<bool> seen_;                      // guarded by mu_: by seq
  std::map<std::string, long> last_by_device_;  // guarded by mu_: by topic
  std::size_t rows_ = 0;                        // guarded by mu_: distinct seq seen
  std::size_t repeats_ = 0;                     // guarded by mu_
  std::size_t foreign_ = 0;                     // guarded by mu_: without a seq of the table
  std::size_t out_of_order_ = 0;                // guarded by mu_
};

}  // namespace rowcast::testing

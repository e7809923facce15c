// The per-sample cost of the data path in the host:
//  - convert: one numeric field through Convert, as point publishing does
//    it: raw and previous value into decimals, scaling 0..3 → 0..100,
//    rounding to 2 places, factor 0.1, and a "valid" range of two conditions
//    (a number range and a rate range) with Active "boundary";
//  - encode: the JSON message of a WritePoint with 10 fields.
// Single thread. Prints each figure as "<figure>: <value> <unit> (goal <= <value>)".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sdk/convert/convert.h"
#include "sdk/entity/json.h"

namespace {

using Clock = std::chrono::steady_clock;

// The median over rounds of the mean time per operation, in nanoseconds.
template <class Body>
double MedianNsPerOp(int rounds, long ops_per_round, Body&& body) {
  std::vector<double> results;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    body(ops_per_round);
    auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    results.push_back(elapsed / static_cast<double>(ops_per_round));
  }
  std::sort(results.begin(), results.end());
  return results[results.size() / 2];
}

rowcast::entity::Tag ScaledTag() {
  using namespace rowcast::entity;
  Tag tag;
  tag.ID = "temperature";
  tag.TagValue = TagValue{0, 100, 0, 3};
  tag.Fixed = 2;
  tag.Mod = 0.1;
  Range range;
  range.Method = RangeMethodValid;
  range.Conditions = std::vector<RangeCondition>{
      RangeCondition{ConditionModeNumber, ConditionRange, 0, 9.5, std::nullopt, true, ""},
      RangeCondition{ConditionModeRate, ConditionRange, -50, 50, std::nullopt, false, ""},
  };
  range.Active = ActiveBoundary;
  range.InvalidAction = InvalidActionSave;
  tag.Range = range;
  return tag;
}

double BenchConvert() {
  const rowcast::entity::Tag tag = ScaledTag();
  // Raw sensor readings in 0..3.2 with three decimals; a few fall outside the valid range.
  std::mt19937_64 rng(1);
  std::vector<double> raws(4096);
  for (double& r : raws) r = static_cast<double>(rng() % 3200) / 1000.0;

  double sink = 0;
  double previous = 5.0;
  std::size_t i = 0;
  double ns = MedianNsPerOp(7, 400'000, [&](long n) {
    for (long k = 0; k < n; ++k) {
      rowcast::convert::RangeResult out = rowcast::convert::Convert(tag, raws[i++ & (raws.size() - 1)], previous);
      if (out.newValue) {
        sink += *out.newValue;
        if (out.isSave) previous = *out.newValue;
      }
      if (out.rawValue) sink += *out.rawValue;
    }
  });
  std::printf("convert: checksum %.6f\n", sink);
  return ns;
}

rowcast::entity::WritePoint TenFieldMessage() {
  rowcast::entity::WritePoint wp;
  wp.ID = "device-000123";
  wp.CID = "";
  wp.Source = "device";
  wp.UnixTime = 1718000000123;
  const char* ids[] = {"temperature", "pressure", "flow_rate", "level", "voltage",
                       "current",     "power",    "frequency", "speed", "status"};
  double values[] = {23.45, 101.325, 12.5, 0.875, 229.8, 4.12, 946.776, 50.01, 1480, 1};
  for (int k = 0; k < 10; ++k) wp.Fields.Set(ids[k], values[k]);
  return wp;
}

double BenchEncode() {
  const rowcast::entity::WritePoint wp = TenFieldMessage();
  std::size_t bytes = 0;
  double ns = MedianNsPerOp(7, 200'000, [&](long n) {
    for (long k = 0; k < n; ++k) {
      auto json = rowcast::entity::ToJson(wp);
      bytes += json->size();
    }
  });
  std::printf("encode: %s (%zu bytes in all)\n", rowcast::entity::ToJson(wp)->c_str(), bytes);
  return ns;
}

}  // namespace

int main() {
  double convert_ns = BenchConvert();
  double encode_ns = BenchEncode();
  std::printf("convert_ns_per_field: %.1f ns (goal <= 250)\n", convert_ns);
  std::printf("encode_ns_per_message: %.1f ns (goal <= 1000)\n", encode_ns);
  return 0;
}

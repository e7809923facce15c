// Point publishing: WritePoints turns one sample of one device into one data
// message on the queue, topic "data", project, table, device.
//
// This runs for every sample, so the common path — numeric fields, nothing
// to log — builds no JSON tree, attaches nothing to loggers and reuses
// per-thread buffers for the fields, the topic and the message text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/utf8.h"
#include "sdk/convert/convert.h"
#include "sdk/entity/json.h"
#include "sdk/logger/logger.h"
#include "sdk/numberx/numberx.h"
#include "sdk/publish/publish_support.h"
#include "sdk/publish/publisher.h"
#include "sdk/publish/value_cache.h"

namespace rowcast::publish {
namespace {

// Whether `c` is white space in Unicode's sense (what a data point id is
// trimmed of before the blank check).
bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Whether `text` is empty once white space is trimmed from both ends, that
// is, whether it holds nothing but white space. A byte that is not valid
// UTF-8 is not white space.
bool IsBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    if (r.size == 0 || !IsSpace(r.code)) return false;
    i += r.size;
  }
  return true;
}

// A value that is not a number or infinite, as "%f" writes it.
const char* NonFiniteText(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"; }

// "hex__" and the bytes in lower-case hexadecimal, two digits each.
std::string HexText(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "hex__";
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The logger of one sample. Its context — the caller's, plus the table and,
// when there is one, the group log fields — and the logger are made on
// first use: most samples log nothing, and each costs allocations and the
// rendering of every log field.
class SampleLog {
 public:
  SampleLog(const Context& ctx, const std::string& table, const SharedText& group)
      : caller_(ctx), table_(table), group_(group) {}

  const logger::Logger& get() {
    if (!logger_) logger_ = logger::WithContext(ctx());
    return *logger_;
  }
  // A logger whose records also carry `err` as their error detail.
  logger::Logger WithError(const Error& err) { return logger::WithContext(logger::NewErrorContext(ctx(), err)); }

 private:
  const Context& ctx() {
    if (!ctx_) {
      ctx_ = logger::NewTableContext(caller_, table_);
      if (std::string group = group_.Load(); !group.empty()) ctx_ = logger::NewGroupContext(*ctx_, group);
    }
    return *ctx_;
  }

  const Context& caller_;
  const std::string& table_;
  const SharedText& group_;
  std::optional<Context> ctx_;
  std::optional<logger::Logger> logger_;
};

// Collects the keys and values of one message in any order and hands them
// out in ascending key order; a later value for a key replaces an earlier
// one. The entries live in per-thread storage that keeps its capacity, and
// the texts of its keys, from one sample to the next.
class SortedFields {
 public:
  SortedFields() { Scratch().size = 0; }

  void Set(std::string_view key, Value value) {
    Storage& s = Scratch();
    if (s.size < s.entries.size()) {
      s.entries[s.size].first.assign(key);
      s.entries[s.size].second = std::move(value);
    } else {
      s.entries.emplace_back(std::string(key), std::move(value));
    }
    ++s.size;
  }

  // The entries in ascending key order, each key once; valid until the
  // thread's next sample.
  std::span<const entity::FieldMap::Entry* const> Sorted() {
    Storage& s = Scratch();
    s.sorted.clear();
    // The samples of a device bring the same keys in the same order: the
    // order found for the last sample is tried first, and kept when it puts
    // every entry in strictly ascending order.
    if (s.order.size() == s.size) {
      for (std::uint32_t i : s.order) s.sorted.push_back(&s.entries[i]);
      if (StrictlyAscending(s.sorted)) return s.sorted;
      s.sorted.clear();
    }
    // Sorts pointers, not entries: an entry is too big to move around
    // cheaply. Of equal keys the one set last ends up last, and wins.
    for (std::size_t i = 0; i < s.size; ++i) s.sorted.push_back(&s.entries[i]);
    // Entries sit in the order they were set, so their addresses break ties.
    std::sort(s.sorted.begin(), s.sorted.end(), [](const auto* a, const auto* b) {
      const int c = a->first.compare(b->first);
      return c < 0 || (c == 0 && a < b);
    });
    auto last = std::unique(s.sorted.rbegin(), s.sorted.rend(),
                            [](const auto* a, const auto* b) { return a->first == b->first; });
    s.sorted.erase(s.sorted.begin(), last.base());
    // Kept only when no key repeated: it is then a permutation of all the
    // entries, which the next sample can check for order alone.
    s.order.clear();
    if (s.sorted.size() == s.size) {
      for (const auto* e : s.sorted) s.order.push_back(static_cast<std::uint32_t>(e - s.entries.data()));
    }
    return s.sorted;
  }

 private:
  struct Storage {
    std::vector<entity::FieldMap::Entry> entries;        // in the order they were set; the first `size` are this sample's
    std::size_t size = 0;
    std::vector<const entity::FieldMap::Entry*> sorted;  // made by Sorted
    std::vector<std::uint32_t> order;  // the last sorted order as indices into `entries`, when no key repeated
  };
  static Storage& Scratch() {
    thread_local Storage storage;
    return storage;
  }
  static bool StrictlyAscending(std::span<const entity::FieldMap::Entry* const> sorted) {
    for (std::size_t i = 1; i < sorted.size(); ++i)
      if (!(sorted[i - 1]->first < sorted[i]->first)) return false;
    return true;
  }
};

// Builds the `fields` map of one sample, field by field: coercion, tag
// conversion, the validity check against the previous value, and the store
// of the new previous value.
class SampleFields {
 public:
  SampleFields(ValueCache& cache, const std::string& table, const std::string& device, SampleLog& log)
      : cache_(cache), table_(table), device_(device), log_(log) {}

  void Add(const entity::Field& field) {
    const entity::Tag& tag = field.Tag;
    const Value& value = field.Value;
    if (value.is_null()) {
      log_.get().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table_, device_);
      return;
    }
    if (IsBlank(tag.ID)) {
      log_.get().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table_, device_);
      return;
    }
    if (std::optional<convert::RawNumber> raw = RawNumberOf(tag, value)) Convert(tag, *raw);
  }

  // The fields in key order, once all were added. The device's slots are
  // let go here, before the message is encoded and published.
  std::span<const entity::FieldMap::Entry* const> Sorted() {
    slots_.reset();
    return fields_.Sorted();
  }

 private:
  // The raw number of a numeric value, chosen by its exact kind. Every
  // other kind is settled here (published as it is, or skipped) and gives
  // nothing.
  std::optional<convert::RawNumber> RawNumberOf(const entity::Tag& tag, const Value& value) {
    using Raw = convert::RawNumber;
    switch (value.kind()) {
      case Value::Kind::kInt8: return Raw(std::int64_t{*value.get_if<std::int8_t>()});
      case Value::Kind::kInt16: return Raw(std::int64_t{*value.get_if<std::int16_t>()});
      case Value::Kind::kInt32: return Raw(std::int64_t{*value.get_if<std::int32_t>()});
      case Value::Kind::kInt64: return Raw(*value.get_if<std::int64_t>());
      case Value::Kind::kUint8: return Raw(std::int64_t{*value.get_if<std::uint8_t>()});
      case Value::Kind::kUint16: return Raw(std::int64_t{*value.get_if<std::uint16_t>()});
      case Value::Kind::kUint32: return Raw(std::int64_t{*value.get_if<std::uint32_t>()});
      case Value::Kind::kUint64: return Raw(*value.get_if<std::uint64_t>());
      case Value::Kind::kFloat32: {
        const float f = *value.get_if<float>();
        if (!std::isfinite(f)) return Invalid(tag, f);
        return Raw(f);
      }
      case Value::Kind::kFloat64: {
        const double d = *value.get_if<double>();
        if (!std::isfinite(d)) return Invalid(tag, d);
        return Raw(d);
      }
      case Value::Kind::kBytes:
        fields_.Set(tag.ID, HexText(*value.get_if<Bytes>()));
        return std::nullopt;
      default:
        Coerce(tag, value);
        return std::nullopt;
    }
  }

  std::nullopt_t Invalid(const entity::Tag& tag, double v) {
    log_.get().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table_, device_, tag.ID,
                      NonFiniteText(v));
    return std::nullopt;
  }

  // Texts, truth values and references: coerced and published as they come,
  // with no conversion, no check and no previous value.
  void Coerce(const entity::Tag& tag, const Value& value) {
    Result<Value> coerced = numberx::GetValueByType("", value);
    if (!coerced) {
      log_.WithError(coerced.error())
          .Errorf("存数据点: 设备表={},设备={},数据点={}. 设备数据点转类型失败", table_, device_, tag.ID);
      return;
    }
    fields_.Set(tag.ID, std::move(*coerced));
  }

  void Convert(const entity::Tag& tag, const convert::RawNumber& raw) {
    // Without a validity check the previous value is neither read nor kept,
    // so the cache is not even looked at.
    ValueCache::Slot* previous = tag.Range ? &SlotOf(tag) : nullptr;
    convert::RangeResult out = convert::Convert(tag, raw, previous ? previous->Load() : std::nullopt);
    // newValue and rawValue are doubles already: coercing a double to a
    // double cannot fail, so they are published as they are.
    if (out.newValue) {
      fields_.Set(tag.ID, *out.newValue);
      if (out.isSave && previous) previous->Store(*out.newValue);
    }
    if (out.rawValue) fields_.Set(tag.ID + "__invalid", *out.rawValue);
    if (!out.invalidType.empty()) fields_.Set(tag.ID + "__invalid__type", std::move(out.invalidType));
  }

  // The cache slot of the data point. The device is looked up, and its
  // slots locked for reading, once per sample, on its first slot.
  ValueCache::Slot& SlotOf(const entity::Tag& tag) {
    if (!slots_) slots_.emplace(cache_.DeviceOf(table_, device_));
    return slots_->SlotOf(tag.ID);
  }

  ValueCache& cache_;
  const std::string& table_;
  const std::string& device_;
  SampleLog& log_;
  SortedFields fields_;
  std::optional<ValueCache::Device::Lookup> slots_;
};

// The topic parts "data", project, table, device, in a per-thread list whose
// texts keep their capacity from one sample to the next.
const std::vector<std::string>& DataTopic(const std::string& project, const std::string& table,
                                          const std::string& device) {
  thread_local std::vector<std::string> parts(4);
  parts[0] = "data";
  parts[1] = project;
  parts[2] = table;
  parts[3] = device;
  return parts;
}

}  // namespace

Status Publisher::WritePoints(const Context& ctx, const entity::Point& p) {
  std::string table = p.Table;
  if (table.empty()) {
    Result<std::string> found = table_of_(p.ID);
    if (!found) return Fail(found.error());
    table = std::move(*found);
  }
  if (p.ID.empty()) return Fail("设备id为空");
  if (!p.Fields || p.Fields->empty()) return Fail("采集数据有空值");
  // The table and group log fields join the context when a line is logged (SampleLog).
  return writePoints(ctx, table, p);
}

Status Publisher::writePoints(const Context& ctx, const std::string& table, const entity::Point& p) {
  const PublishDeadline deadline(settings_.Timeout);
  SampleLog log(ctx, table, group_);
  SampleFields fields(values_, table, p.ID, log);
  for (const entity::Field& field : *p.Fields) fields.Add(field);

  entity::WritePointView message;
  message.Fields = fields.Sorted();
  if (message.Fields.empty()) return Fail("数据点为空值");
  message.ID = p.ID;
  message.CID = p.CID;
  message.Source = "device";
  message.UnixTime = p.UnixTime != 0 ? p.UnixTime : NowMillis();
  message.FieldTypes = &p.FieldTypes;

  thread_local std::string json;
  json.clear();
  if (Status encoded = entity::AppendJson(json, message); !encoded) return encoded;
  if (logger::IsLevelEnabled(logger::DebugLevel))
    log.get().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", table, p.ID, json);
  return PublishOn(mq_, deadline.ctx(), DataTopic(settings_.Project, table, p.ID), json);
}

}  // namespace rowcast::publish

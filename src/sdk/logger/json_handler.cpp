// The JSON record form.
#include <charconv>

#include "sdk/base/json_writer.h"
#include "sdk/base/time_format.h"
#include "sdk/logger/handler.h"

namespace rowcast::logger {
namespace {

// Record strings leave <, > and & as they are, unlike the system's data messages.
constexpr bool kEscapeHtml = false;

// Every fragment starts with its own comma, so Format can put fragments straight behind msg:
// module=a and then n=5 end the record as ,"module":"a","n":5}.
class JsonHandler final : public Handler {
 public:
  using Handler::Handler;

  void AppendString(std::string& attrs, std::string_view key, std::string_view value) const override {
    AppendKey(attrs, key);
    AppendJsonString(attrs, value, kEscapeHtml);
  }

  void AppendInt(std::string& attrs, std::string_view key, std::int64_t value) const override {
    AppendKey(attrs, key);
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room. It writes no terminating NUL, hence the append up to the returned pointer.
    char buf[24];
    attrs.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  }

  void AppendValue(std::string& attrs, std::string_view key, const Value& value) const override {
    AppendKey(attrs, key);
    JsonWriter writer(attrs, JsonWriter::Options{.escape_html = kEscapeHtml});
    writer.Value(value);  // a NaN or infinity is written as null
  }

  void Format(std::string& out, const Record& record) const override {
    out += R"({"time":")";
    AppendRFC3339(out, record.time, TimeFraction::kTrimmed);
    out += R"(","level":")";
    out += LevelName(record.level);
    out += R"(","msg":)";
    AppendJsonString(out, record.message, kEscapeHtml);
    // Either fragment may be empty and the object stays well formed. A key present in both is
    // written twice, not merged.
    out += record.attrs;
    out += record.context_attrs;
    out += "}\n";
  }

 private:
  // The key is escaped like a value, so a quote in it cannot end the name early.
  static void AppendKey(std::string& attrs, std::string_view key) {
    attrs += ',';
    AppendJsonString(attrs, key, kEscapeHtml);
    attrs += ':';
  }
};

}  // namespace

std::shared_ptr<const Handler> NewJsonHandler(std::shared_ptr<Output> output,
                                              std::shared_ptr<const Threshold> threshold) {
  return std::make_shared<JsonHandler>(std::move(output), std::move(threshold));
}

}  // namespace rowcast::logger

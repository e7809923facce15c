// The key=value record form, and the plain form of the process logger.
#include <charconv>
#include <type_traits>
#include <variant>

#include "sdk/base/json_writer.h"
#include "sdk/base/time_format.h"
#include "sdk/logger/handler.h"
#include "sdk/logger/text_form.h"

namespace rowcast::logger {
namespace {

template <class I>
void AppendInteger(std::string& out, I value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters. to_chars writes no
  // terminator, so the returned pointer marks the end.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// The text form of one attribute value.
void AppendValueText(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          // This case has to come before the integral one, because bool is an integral type too
          // and would be taken there.
          out += v ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          AppendInteger(out, v);
        } else if constexpr (std::is_floating_point_v<T>) {
          AppendNumberText(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendTextString(out, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Quoted even when all bytes are printable, unlike a string; bytes that are not valid
          // UTF-8 come out as \x escapes.
          AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendRFC3339(out, v, TimeFraction::kMillis);
        } else if constexpr (std::is_same_v<T, Ref>) {
          // Follows the reference, through further references if need be, and writes the value it
          // leads to; a null one looks like an absent value.
          if (v.target) AppendValueText(out, *v.target);
          else out += "<nil>";
        } else {  // List, Map: their JSON form
          std::string json;
          JsonWriter(json, JsonWriter::Options{.escape_html = false}).Value(Value(v));
          // The JSON text is treated like any other string, so one with quotation marks is quoted
          // again: {"a":1} becomes "{\"a\":1}".
          AppendTextString(out, json);
        }
      },
      value.storage());
}

// Attributes are rendered to text by the Append methods, and Format only joins the finished
// pieces. Each attribute brings its own leading space, so the two attribute strings can be
// appended without separators and an empty one leaves no gap.
class TextHandler : public Handler {
 public:
  using Handler::Handler;

  void AppendString(std::string& attrs, std::string_view key, std::string_view value) const override {
    AppendKey(attrs, key);
    AppendTextString(attrs, value);
  }

  void AppendInt(std::string& attrs, std::string_view key, std::int64_t value) const override {
    AppendKey(attrs, key);
    AppendInteger(attrs, value);
  }

  void AppendValue(std::string& attrs, std::string_view key, const Value& value) const override {
    AppendKey(attrs, key);
    AppendValueText(attrs, value);
  }

  void Format(std::string& out, const Record& record) const override {
    out += "time=";
    AppendRFC3339(out, record.time, TimeFraction::kMillis);
    out += " level=";
    out += LevelName(record.level);
    out += " msg=";
    AppendTextString(out, record.message);
    out += record.attrs;
    out += record.context_attrs;
    out += '\n';
  }

 private:
  static void AppendKey(std::string& attrs, std::string_view key) {
    attrs += ' ';
    AppendTextString(attrs, key);
    attrs += '=';
  }
};

// Inherits the key=value form of attributes and changes just the line around them. The message is
// written raw, so line feeds inside it split the record over several lines.
class PlainHandler final : public TextHandler {
 public:
  using TextHandler::TextHandler;

  void Format(std::string& out, const Record& record) const override {
    out += FormatLocalStamp(record.time);
    out += ' ';
    out += LevelName(record.level);
    out += ' ';
    out += record.message;
    out += record.attrs;
    out += record.context_attrs;
    if (!out.ends_with('\n')) out += '\n';  // a message that ends a line gets no second newline
  }
};

}  // namespace

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Output> output,
                                              std::shared_ptr<const Threshold> threshold) {
  return std::make_shared<TextHandler>(std::move(output), std::move(threshold));
}

std::shared_ptr<const Handler> NewPlainHandler(std::shared_ptr<Output> output) {
  // The caller passes no threshold, so the handler gets one of its own that starts at kInfo.
  auto information = std::make_shared<const Threshold>(static_cast<int>(RecordLevel::kInfo));
  return std::make_shared<PlainHandler>(std::move(output), std::move(information));
}

}  // namespace rowcast::logger

/*
 * Turns raw column values into typed ones and indexes a result's columns by name. NormalisedValue
 * first folds narrow numbers and bytes into wider kinds or text; TypeValue then parses text as the
 * ColumnTyping that TypingOf chose asks. RowLayout makes that choice once per result. TypedAsItIs
 * predicts when both steps change nothing, so its cases must match theirs.
 */
#include "sqldriver/utils/typing.h"

#include "sdk/numberx/parse.h"

namespace rowcast::utils {

rowcast::Value NormalisedValue(rowcast::Value value) {
  using K = rowcast::Value::Kind;
  switch (value.kind()) {
    case K::kInt8: return static_cast<std::int64_t>(*value.get_if<std::int8_t>());
    case K::kInt16: return static_cast<std::int64_t>(*value.get_if<std::int16_t>());
    case K::kInt32: return static_cast<std::int64_t>(*value.get_if<std::int32_t>());
    case K::kUint8: return static_cast<std::uint64_t>(*value.get_if<std::uint8_t>());
    case K::kUint16: return static_cast<std::uint64_t>(*value.get_if<std::uint16_t>());
    case K::kUint32: return static_cast<std::uint64_t>(*value.get_if<std::uint32_t>());
    case K::kFloat32: return static_cast<double>(*value.get_if<float>());
    // Bytes become text here because TypeValue parses only strings: the bytes "42" in an INT
    // column end as int64 42.
    case K::kBytes: {
      const Bytes& bytes = *value.get_if<Bytes>();
      return std::string(bytes.begin(), bytes.end());
    }
    default: return value;  // int64, uint64, double and text already are; the rest stays
  }
}

bool TypedAsItIs(const rowcast::Value& raw, ColumnTyping typing) {
  using K = rowcast::Value::Kind;
  switch (raw.kind()) {
    case K::kInt8: case K::kInt16: case K::kInt32: case K::kUint8: case K::kUint16: case K::kUint32:
    case K::kFloat32: case K::kBytes:
      return false;  // NormalisedValue widens or converts them
    case K::kString: return typing == ColumnTyping::kKeep;
    default: return true;
  }
}

ColumnTyping TypingOf(std::string_view name) {
  // Whole names only: "BIGINT UNSIGNED" or "INT4" falls through to kKeep, so its text stays text.
  if (name == "INT" || name == "BIGINT" || name == "TINYINT") return ColumnTyping::kInt;
  if (name == "FLOAT" || name == "DOUBLE" || name == "DECIMAL") return ColumnTyping::kFloat;
  return ColumnTyping::kKeep;
}

Result<rowcast::Value> TypeValue(rowcast::Value normalised, ColumnTyping typing) {
  const std::string* text = normalised.get_if<std::string>();
  if (text == nullptr || typing == ColumnTyping::kKeep) return normalised;
  if (typing == ColumnTyping::kInt) {
    Result<std::int64_t> v = numberx::ParseInt(*text);
    if (!v) return Fail(v.error());
    return rowcast::Value(*v);
  }
  Result<double> v = numberx::ParseFloat(*text, numberx::FloatSyntax::kDecimal);
  if (!v) return Fail(v.error());
  return rowcast::Value(*v);
}

RowLayout::RowLayout(const std::vector<sql::Column>& columns) {
  typings_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    typings_.push_back(TypingOf(columns[i].type));
    // Indices go in ascending, so columns id, x, id give "id" the list {0, 2}, and Find, walking
    // backwards, tries column 2 first.
    by_name_[columns[i].name].push_back(i);
  }
}

std::span<const std::size_t> RowLayout::ColumnsNamed(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return {};
  // The span views this layout's own vector, so it must not outlive the layout.
  return it->second;
}

}  // namespace rowcast::utils

// utils: value typing — how a column value of a result row becomes the typed
// value that acquisition maps to a data point.
//
// Two steps per value. NormalisedValue normalises by the value's own kind
// (every integer width to int64 or uint64, float32 to double, bytes to text).
// Then a text value is typed by its column's database type name, compared
// exactly: "INT", "BIGINT", "TINYINT" parse it as a base-10 int64 (an
// optional sign and digits, nothing else); "FLOAT", "DOUBLE", "DECIMAL" parse
// it as a decimal floating-point number to the nearest double; any other
// name, and any value that is not text, is left as it is.
//
// A row map is a row's values by column name. RowLayout holds what a result
// needs for it (the typing of each column and which columns carry a name),
// built once per result; the row itself is a vector of typed values indexed
// by column, null where a column has no entry (its value was null, or its
// typing failed and was left out).
//
// Pure functions and immutable objects; callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/value.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::utils {

// The value normalised by its own kind (see the file comment). Never fails.
// (Once called Intface2TypeValue.)
rowcast::Value NormalisedValue(rowcast::Value value);

// What a column's type name asks of a text value.
enum class ColumnTyping { kKeep, kInt, kFloat };
ColumnTyping TypingOf(std::string_view type_name);

// A normalised value typed for its column. Fails when a text does not parse
// as the column's number kind; the error text names the text.
Result<rowcast::Value> TypeValue(rowcast::Value normalised, ColumnTyping typing);

// Both steps for one non-null column value.
inline Result<rowcast::Value> TypeColumnValue(rowcast::Value raw, ColumnTyping typing) {
  return TypeValue(NormalisedValue(std::move(raw)), typing);
}

// Whether both steps leave `raw` as it is: a value of int64, uint64, double
// or any other kind that neither step changes, and text in a column that
// keeps it. Such a value is taken as it comes, without copying it twice.
bool TypedAsItIs(const rowcast::Value& raw, ColumnTyping typing);

// The columns of one result, as the row map needs them.
class RowLayout {
 public:
  explicit RowLayout(const std::vector<sql::Column>& columns);

  std::size_t size() const { return typings_.size(); }
  ColumnTyping typing(std::size_t column) const { return typings_[column]; }

  // The columns named `name`, in result order (empty when there is none).
  std::span<const std::size_t> ColumnsNamed(std::string_view name) const;

  // The row map's entry under `name`: the value of the last column of that
  // name that has one, or nullptr. `row` holds one typed value per column.
  const rowcast::Value* Find(const std::vector<rowcast::Value>& row, std::string_view name) const {
    return Find(row, ColumnsNamed(name));
  }
  static const rowcast::Value* Find(const std::vector<rowcast::Value>& row, std::span<const std::size_t> columns) {
    for (auto it = columns.rbegin(); it != columns.rend(); ++it) {
      if (!row[*it].is_null()) return &row[*it];
    }
    return nullptr;
  }

 private:
  std::vector<ColumnTyping> typings_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
};

}  // namespace rowcast::utils

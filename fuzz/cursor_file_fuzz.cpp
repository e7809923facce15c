// Cursor files of the state directory: the reader takes any bytes without
// crashing, and a file it accepts is written back to a text that reads as
// the same cursor.
#include "fuzz_support.h"
#include "sqldriver/services/cursor_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rowcast;
  const std::string_view text = fuzz::Text(data, size);
  Result<services::StoredCursor> cursor = services::ParseCursorFile(text);
  if (!cursor) return 0;
  Result<services::StoredCursor> again = services::ParseCursorFile(services::FormatCursorFile(*cursor));
  fuzz::Check(again.has_value(), "a cursor read back is read again");
  fuzz::Check(again->fingerprint == cursor->fingerprint, "the fingerprint survives");
  fuzz::Check(again->values.size() == cursor->values.size(), "every value survives");
  for (std::size_t i = 0; i < cursor->values.size(); ++i) {
    const Value& a = cursor->values[i].value;
    const Value& b = again->values[i].value;
    const double* da = a.get_if<double>();
    const double* db = b.get_if<double>();
    const bool same = (da && db && *da != *da && *db != *db) || a == b;  // NaN is not equal to itself
    fuzz::Check(same && cursor->values[i].type == again->values[i].type, "values and types survive");
  }
  return 0;
}

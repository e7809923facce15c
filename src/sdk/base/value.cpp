/*
 * Holds the parts of the value type that need its complete definition or a name table: comparing
 * and creating references, and naming kinds for messages.
 */
#include "sdk/base/value.h"

namespace rowcast {

// Identical pointers, including two nulls, are equal without a look inside; otherwise both must be
// set and their contents equal, which recurses through nested references.
bool Ref::operator==(const Ref& other) const {
  if (target == other.target) return true;
  return target && other.target && *target == *other.target;
}

Value Value::MakeRef(Value target) {
  Value v;
  // Assigns the storage directly because no constructor accepts a Ref. Copies of the result share
  // this one const target.
  v.v_ = Ref{std::make_shared<const Value>(std::move(target))};
  return v;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt8: return "int8";
    case Value::Kind::kInt16: return "int16";
    case Value::Kind::kInt32: return "int32";
    case Value::Kind::kInt64: return "int64";
    case Value::Kind::kUint8: return "uint8";
    case Value::Kind::kUint16: return "uint16";
    case Value::Kind::kUint32: return "uint32";
    case Value::Kind::kUint64: return "uint64";
    case Value::Kind::kFloat32: return "float32";
    case Value::Kind::kFloat64: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kBytes: return "[]uint8";
    case Value::Kind::kTime: return "time.Time";
    case Value::Kind::kList: return "[]interface {}";
    case Value::Kind::kMap: return "map[string]interface {}";
    case Value::Kind::kRef: return "*interface {}";
  }
  // Reached only by a number outside the enum, such as a bad cast.
  return "unknown";
}

}  // namespace rowcast

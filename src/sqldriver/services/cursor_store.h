// Where the cursors of incremental reads are kept between runs: load, store,
// list and reset by table key. DirectoryCursorStore keeps one small file per
// table in a state directory; another store (off the machine) can take its
// place without the jobs noticing.
//
// A cursor file (written whole each time: write a temporary file beside it,
// fsync, rename over the old one, fsync the directory, so a crash leaves the
// old cursor or the new one, never a mix):
//
//   rowcast-cursor 1
//   fingerprint 9f3c2a01d4e5b677
//   value text TIMESTAMP 2024-05-01%2010:00:00.000001
//   value int INT8 17
//
// Line one names the format and its version. `fingerprint` is 16 hex digits
// (CursorFingerprint). One `value` line per cursor column, in cursor order:
// the kind (int, uint, float, text, bytes, bool), the database type name and
// the value's text, the last two percent-escaped (every byte outside ! to ~,
// and % itself, as %XX; bytes as hex digits). Lines end with \n; unknown
// lines are refused, so a damaged file is noticed rather than half read.
//
// File names: <instance>.<table>.cursor, each part percent-escaped so that
// only letters, digits, - and _ stand as they are: no key can reach outside
// the directory.
//
// Thread-safety: a store may be used from several threads; two writers of one
// key at a time (two processes on one directory) are the caller's to avoid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::services {

struct CursorKey {
  std::string instance;  // the instance id of the configuration
  std::string table;     // the table id (a device's own job: table id/device id)
  bool operator==(const CursorKey&) const = default;
};

struct StoredCursor {
  std::string fingerprint;          // 16 hex digits
  std::vector<sql::Param> values;   // one per cursor column, with its type
};

// What a cursor was taken over: a changed statement, column list or data
// source gives another fingerprint. `source` must not hold a password (the
// masked pool key).
std::string CursorFingerprint(std::string_view statement, const std::vector<std::string>& columns,
                              std::string_view source);

// The file's text, and the reader of it; the reader fails on anything that
// is not a whole cursor file.
std::string FormatCursorFile(const StoredCursor& cursor);
Result<StoredCursor> ParseCursorFile(std::string_view text);

class CursorStore {
 public:
  virtual ~CursorStore() = default;
  // The stored cursor, none when the key has none.
  virtual Result<std::optional<StoredCursor>> Load(const CursorKey& key) = 0;
  virtual Status Store(const CursorKey& key, const StoredCursor& cursor) = 0;
  virtual Result<std::vector<CursorKey>> List() = 0;
  // Forgets the key's cursor; the table starts from its `start` again.
  virtual Status Reset(const CursorKey& key) = 0;
};

class DirectoryCursorStore final : public CursorStore {
 public:
  // The directory is made (with its parents) on the first Store.
  explicit DirectoryCursorStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::optional<StoredCursor>> Load(const CursorKey& key) override;
  Status Store(const CursorKey& key, const StoredCursor& cursor) override;
  Result<std::vector<CursorKey>> List() override;
  Status Reset(const CursorKey& key) override;

  std::filesystem::path PathOf(const CursorKey& key) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace rowcast::services

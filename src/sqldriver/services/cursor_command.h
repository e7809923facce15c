// The offline command on the stored cursors of history tables, run while the
// service is stopped (a running service stores its own cursor after every
// batch and would overwrite an edit):
//
//   rowcast cursor show  --config DIR --instance-id ID --table ID
//   rowcast cursor set   --config DIR --instance-id ID --table ID VALUE...
//   rowcast cursor reset --config DIR --instance-id ID --table ID
//
// `show` prints the cursor, one "column type: value" line per cursor column
// after a first line "(v1, v2)". `set` replaces the values, one per cursor
// column, each read in the form of the stored one (an integer, a number, a
// time "YYYY-MM-DD HH:MM:SS[.ffffff]" for a time column, true/false, hex
// digits for bytes); the table's next run reads the rows after them.
// `reset` forgets the cursor: the next run begins at the block's `start`.
//
// A table is known by its stored cursor, which its first whole batch (or a
// start from the latest row) writes; a table without one is refused with
// the tables that have one. The directory is the settings' `state.dir`
// (the caller loads the settings of --config).
//
// Thread-safety: one call at a time per store key, as CursorStore.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sqldriver/services/cursor_store.h"

namespace rowcast::services {

// The command's first argument, after the program's name.
inline constexpr std::string_view kCursorCommand = "cursor";

struct CursorCommand {
  enum class Verb { kShow, kSet, kReset };
  Verb verb = Verb::kShow;
  std::string config = "./etc/";  // directory of the settings file
  CursorKey key;
  std::vector<std::string> values;  // set only
};

// The arguments after "cursor": the verb, the options (`--name value` or
// `--name=value`) and, for set, the values. The error says what is wrong
// and how the command is called.
Result<CursorCommand> ParseCursorCommand(std::span<const std::string> args);

// Runs `command` on `store`; what it prints on standard output, or the
// error (unknown table, values of the wrong number or form).
Result<std::string> RunCursorCommand(const CursorCommand& command, CursorStore& store);

// The command as the process runs it: exit status 0 when done, 1 when it
// failed, 2 for arguments it cannot take. `state_dir_of` loads the settings
// of a configuration directory and gives their `state.dir`.
using StateDirOf = std::function<Result<std::string>(const std::string& config)>;
int CursorCommandMain(std::span<const std::string> args, StateDirOf state_dir_of);

}  // namespace rowcast::services

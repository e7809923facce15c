/*
 * Parses and runs the offline command that shows, replaces or forgets a table's stored cursor.
 * Arguments are checked completely before the state directory is looked up, and the store is
 * opened only after that. Every verb starts from the cursor already stored, which also supplies
 * the type each new value must have. Results go to standard output and errors to standard error,
 * with the exit status telling bad arguments from a failed run.
 */
#include "sqldriver/services/cursor_command.h"

#include <cstdio>

#include <fmt/format.h>

#include "sdk/numberx/parse.h"
#include "sqldriver/models/text_form.h"
#include "sqldriver/services/cursor_time.h"
#include "sqldriver/services/incremental_job.h"

namespace rowcast::services {
namespace {

constexpr std::string_view kUsage =
    "usage: rowcast cursor show|set|reset --config DIR --instance-id ID --table ID [VALUE...]\n"
    "  show   prints the table's stored cursor\n"
    "  set    stores VALUE... (one per cursor column) as the table's cursor\n"
    "  reset  forgets it: the table's next run begins at its `start`\n"
    "Stop the service first: a running one stores its own cursor after every batch.";

Result<CursorCommand::Verb> VerbNamed(std::string_view name) {
  if (name == "show") return CursorCommand::Verb::kShow;
  if (name == "set") return CursorCommand::Verb::kSet;
  if (name == "reset") return CursorCommand::Verb::kReset;
  return Fail(fmt::format("cursor: unknown command \"{}\"", name));
}

// The value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` in the form of `like` (the stored value of the same column).
Result<sql::Param> ValueInFormOf(const sql::Param& like, const std::string& text) {
  const auto wrong = [&](std::string_view form) {
    return Fail(fmt::format("cursor: \"{}\" is not {} (column type {})", text, form, like.type));
  };
  const Value& v = like.value;
  // The type held by the stored value, not the look of the new text, picks the parser: "12"
  // becomes an integer for an integer column but stays text for a text column.
  if (v.get_if<std::int64_t>()) {
    Result<std::int64_t> i = numberx::ParseInt(text);
    if (!i) return wrong("an integer");
    return sql::Param{Value(*i), like.type};
  }
  if (v.get_if<std::uint64_t>()) {
    Result<std::uint64_t> u = numberx::ParseUint(text);
    if (!u) return wrong("an unsigned integer");
    return sql::Param{Value(*u), like.type};
  }
  if (v.get_if<double>()) {
    Result<double> d = numberx::ParseFloat(text);
    if (!d) return wrong("a number");
    return sql::Param{Value(*d), like.type};
  }
  if (v.get_if<bool>()) {
    if (text != "true" && text != "false") return wrong("true or false");
    return sql::Param{Value(text == "true"), like.type};
  }
  if (v.get_if<Bytes>()) {
    Bytes bytes;
    // An odd length is refused first, so text[i + 1] below is always in range. Empty text passes
    // and gives empty bytes.
    if (text.size() % 2 != 0) return wrong("hex digits");
    for (std::size_t i = 0; i < text.size(); i += 2) {
      const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
      if (hi < 0 || lo < 0) return wrong("hex digits");
      // Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31.
      bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return sql::Param{Value(std::move(bytes)), like.type};
  }
  // Text; a time column's text must read as a time, or the database would
  // refuse it (or, comparing texts, misplace it) on the next run.
  if (IsTimeType(like.type) && !ParseDbTime(text, absl::UTCTimeZone())) {
    return wrong("a time (YYYY-MM-DD HH:MM:SS[.ffffff])");
  }
  // The text is kept as typed; the time parsed above serves only as a check.
  return sql::Param{Value(text), like.type};
}

// The stored cursor of the command's table, or an error naming the tables
// of the instance that have one.
Result<StoredCursor> KnownCursor(const CursorKey& key, CursorStore& store) {
  Result<std::optional<StoredCursor>> stored = store.Load(key);
  // A store that cannot be read is reported as such, apart from a table that merely has no cursor.
  if (!stored) return Fail(stored.error());
  if (*stored) return std::move(**stored);
  Result<std::vector<CursorKey>> keys = store.List();
  if (!keys) return Fail(keys.error());
  std::string known;
  for (const CursorKey& k : *keys) {
    // Only tables of the same instance are listed, joined as "a, b"; the separator is left out
    // before the first.
    if (k.instance == key.instance) known += (known.empty() ? "" : ", ") + k.table;
  }
  return Fail(fmt::format("cursor: table \"{}\" of instance \"{}\" has no stored cursor (tables with one: {})",
                          key.table, key.instance, known.empty() ? "none" : known));
}

std::string ShowText(const StoredCursor& cursor) {
  std::string out = CursorText(cursor.values) + "\n";
  for (std::size_t i = 0; i < cursor.values.size(); ++i) {
    // Positions are printed from 1, in the order `set` expects its values; "-" stands for an empty
    // column type.
    out += fmt::format("value {}: {} {}\n", i + 1, cursor.values[i].type.empty() ? "-" : cursor.values[i].type,
                       models::FormatValue(cursor.values[i].value));
  }
  return out;
}

}  // namespace

// Reads the verb first, then options and values in any order, and checks the combination only at
// the end. Each failure passes through `fail`, which adds the usage text.
Result<CursorCommand> ParseCursorCommand(std::span<const std::string> args) {
  const auto fail = [](const std::string& why) { return Fail(fmt::format("{}\n{}", why, kUsage)); };
  if (args.empty()) return fail("cursor: show, set or reset?");
  Result<CursorCommand::Verb> verb = VerbNamed(args[0]);
  if (!verb) return fail(verb.error().text());
  CursorCommand command;
  command.verb = *verb;
  bool instance = false, table = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only a double dash marks an option, so a negative number such as "-5" is taken as a value.
    if (!arg.starts_with("--")) {
      command.values.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    // Splits at the first '=', so "--table=a=b" names the table "a=b".
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Advancing `i` consumes the next argument, so the loop does not read it again as a value or
      // an option.
      value = args[++i];
    } else {
      return fail(fmt::format("cursor: {} wants a value", arg));
    }
    if (name == "--config") command.config = value;
    else if (name == "--instance-id") command.key.instance = value, instance = true;
    else if (name == "--table") command.key.table = value, table = true;
    else return fail(fmt::format("cursor: unknown option {}", name));
  }
  // The emptiness test also refuses an option given without content, as in "--instance-id=".
  if (!instance || command.key.instance.empty()) return fail("cursor: --instance-id is required");
  if (!table || command.key.table.empty()) return fail("cursor: --table is required");
  if (command.verb == CursorCommand::Verb::kSet && command.values.empty())
    return fail("cursor: set wants the values, one per cursor column");
  if (command.verb != CursorCommand::Verb::kSet && !command.values.empty())
    return fail(fmt::format("cursor: unexpected argument \"{}\"", command.values[0]));
  return command;
}

Result<std::string> RunCursorCommand(const CursorCommand& command, CursorStore& store) {
  // Loaded before the verb is looked at, so `reset` and `set` also refuse a table without a stored
  // cursor.
  Result<StoredCursor> stored = KnownCursor(command.key, store);
  if (!stored) return Fail(stored.error());
  switch (command.verb) {
    case CursorCommand::Verb::kShow:
      return ShowText(*stored);
    case CursorCommand::Verb::kReset:
      if (Status s = store.Reset(command.key); !s) return Fail(s.error());
      return fmt::format("cursor of table \"{}\" reset; its next run begins at its start\n", command.key.table);
    case CursorCommand::Verb::kSet:
      break;
  }
  // Values are paired with columns by position, so the counts must agree before stored->values[i]
  // is read below.
  if (command.values.size() != stored->values.size())
    return Fail(fmt::format("cursor: table \"{}\" has {} cursor column(s), {} value(s) given", command.key.table,
                            stored->values.size(), command.values.size()));
  // The fingerprint is carried over from the stored cursor; only the values change.
  StoredCursor next{stored->fingerprint, {}};
  for (std::size_t i = 0; i < command.values.size(); ++i) {
    // All values are converted before anything is stored, so one bad value leaves the old cursor
    // untouched.
    Result<sql::Param> p = ValueInFormOf(stored->values[i], command.values[i]);
    if (!p) return Fail(p.error());
    next.values.push_back(std::move(*p));
  }
  if (Status s = store.Store(command.key, next); !s) return Fail(s.error());
  return ShowText(next);
}

// Returns 2 when the arguments do not parse, before `state_dir_of` is called; a failure to get the
// directory or to run the command returns 1.
int CursorCommandMain(std::span<const std::string> args, StateDirOf state_dir_of) {
  Result<CursorCommand> command = ParseCursorCommand(args);
  if (!command) {
    std::fprintf(stderr, "%s\n", command.error().text().c_str());
    return 2;
  }
  Result<std::string> dir = state_dir_of(command->config);
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().text().c_str());
    return 1;
  }
  DirectoryCursorStore store(*dir);
  Result<std::string> out = RunCursorCommand(*command, store);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().text().c_str());
    return 1;
  }
  std::fputs(out->c_str(), stdout);
  return 0;
}

}  // namespace rowcast::services

// The logger as the rest of the process uses it: InitLogger from settings,
// the package functions, derived loggers, and the records that reach the real
// outputs (the rotated file, standard output, standard error).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "sdk/logger/logger.h"
#include "test_support.h"

namespace rowcast::logger {
namespace {

using testing::CapturedFd;
using testing::MaskTimes;
using testing::ReadFile;
using testing::TempDir;
using testing::TimeForm;
using Records = std::vector<std::string>;

const Syslog kHostSyslog{"proj-svc-drv", "proj"};

Config StreamConfig(std::string output, LogLevel level = InfoLevel) {
  Config config;
  config.Level = level;
  config.Output = std::move(output);
  return config;
}

// attrs is raw JSON with its leading comma, as in ,"k":"v", and neither it nor msg is escaped
// here. The doubled braces are fmt's escape for literal ones, and <T> is what MaskTimes leaves in
// place of a time.
std::string JsonRecord(std::string_view level, std::string_view msg, std::string_view attrs = "") {
  return fmt::format(R"({{"time":"<T>","level":"{}","msg":"{}"{}}})", level, msg, attrs) + "\n";
}

class LoggerTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the logger has moved off the file by the time its directory
  // is removed.
  void TearDown() override { InitLogger(StreamConfig("stderr")); }  // releases the test's file

  Config FileConfig(std::string format = "json", LogLevel level = InfoLevel, Syslog syslog = {},
                    std::string name = "app.log") {
    Config config;
    config.Level = level;
    config.Format = std::move(format);
    config.Output = "file";
    config.OutputFile = dir_ / name;
    config.Syslog = std::move(syslog);
    return config;
  }
  Records FileRecords(TimeForm form = TimeForm::kJson, std::string name = "app.log") {
    return MaskTimes(ReadFile(dir_ / name), form);
  }

  TempDir dir_;
};

TEST_F(LoggerTest, LevelSettingSelectsRecords) {
  struct Case {
    std::uint32_t level;
    std::vector<std::string> written;
  };
  // From 5 down to 2 each step drops one severity, and 1 and 0 still let errors through. The
  // values above 5 act as info: 6 writes INFO, WARN and ERROR but not DEBUG.
  const Case cases[] = {
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}}, {4, {"INFO", "WARN", "ERROR"}}, {3, {"WARN", "ERROR"}},
      {2, {"ERROR"}}, {1, {"ERROR"}}, {0, {"ERROR"}}, {6, {"INFO", "WARN", "ERROR"}}, {7, {"INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    std::string name = fmt::format("level{}.log", c.level);
    InitLogger(FileConfig("json", static_cast<LogLevel>(c.level), {}, name));
    Debugf("m");
    Infof("m");
    Warnf("m");
    Errorf("m");
    Records want;
    for (const auto& level : c.written) want.push_back(JsonRecord(level, "m"));
    EXPECT_EQ(FileRecords(TimeForm::kJson, name), want) << "level " << c.level;
    EXPECT_EQ(IsLevelEnabled(DebugLevel), c.level == 5) << "level " << c.level;
  }
}

TEST_F(LoggerTest, OnlyLowerCaseJsonSelectsJson) {
  struct Case {
    std::string format;
    bool json;
  };
  // The match is case-sensitive, and each value here other than "json" gives the text form.
  const Case cases[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"", false}, {"text", false}};
  for (const auto& c : cases) {
    std::string name = "format-" + c.format + ".log";
    InitLogger(FileConfig(c.format, InfoLevel, {}, name));
    Default().WithField({{"k", "v"}}).Infof("hello");
    Records want = {c.json ? JsonRecord("INFO", "hello", R"(,"k":"v")") : "time=<T> level=INFO msg=hello k=v\n"};
    EXPECT_EQ(FileRecords(c.json ? TimeForm::kJson : TimeForm::kText, name), want) << c.format;
  }
}

TEST_F(LoggerTest, OutputSettingSelectsTheStream) {
  enum Where { kStdout, kStderr, kFile };
  struct Case {
    std::string output;
    bool withFile;
    Where where;
  };
  // Names are matched exactly: "File" and "STDERR" fall back to standard output, and so does
  // "file" when no path is set.
  const Case cases[] = {
      {"stdout", true, kStdout}, {"stderr", true, kStderr}, {"file", true, kFile},  {"file", false, kStdout},
      {"File", true, kStdout},   {"STDERR", true, kStdout}, {"", true, kStdout},    {"syslog", false, kStdout},
  };
  for (const auto& c : cases) {
    std::string name = "out-" + c.output + (c.withFile ? "-f" : "") + ".log";
    Config config = FileConfig("json", InfoLevel, {}, name);
    config.Output = c.output;
    if (!c.withFile) config.OutputFile.clear();
    std::string out, err;
    {
      // Both captures are in place before InitLogger and stay until their text is read, so a
      // record sent to the wrong stream is caught as well as one that is absent.
      CapturedFd captureOut(STDOUT_FILENO);
      CapturedFd captureErr(STDERR_FILENO);
      InitLogger(config);
      Infof("to {}", c.output);
      InitLogger(StreamConfig("stderr"));
      out = captureOut.Text();
      err = captureErr.Text();
    }
    std::string file = c.withFile ? ReadFile(dir_ / name) : "";
    Records want = {JsonRecord("INFO", "to " + c.output)};
    // Each place is checked, the two that must stay empty included, so a record written twice
    // fails.
    EXPECT_EQ(MaskTimes(out, TimeForm::kJson), c.where == kStdout ? want : Records{}) << c.output;
    EXPECT_EQ(MaskTimes(err, TimeForm::kJson), c.where == kStderr ? want : Records{}) << c.output;
    EXPECT_EQ(MaskTimes(file, TimeForm::kJson), c.where == kFile ? want : Records{}) << c.output;
  }
}

TEST_F(LoggerTest, MessagesOfEveryOperation) {
  InitLogger(FileConfig("json", DebugLevel));
  Logger log = Default();
  log.Infoln("a", 1);
  // The ln forms join their arguments with single spaces, giving "dial tcp: refused 2.5 true".
  log.Errorln(Error("dial tcp: refused"), 2.5, true);
  log.Println();
  log.Printf("配置: {}", "x");
  log.Debugln("d");
  log.Warnln("w", "x");
  log.Debugf("{}+{}", 1, 2);
  log.Warnf("{:>3}", 7);
  Errorln("pkg", 3);
  EXPECT_EQ(FileRecords(), (Records{
                               JsonRecord("INFO", "a 1"),
                               JsonRecord("ERROR", "dial tcp: refused 2.5 true"),
                               JsonRecord("INFO", ""),
                               JsonRecord("INFO", "配置: x"),
                               JsonRecord("DEBUG", "d"),
                               JsonRecord("WARN", "w x"),
                               JsonRecord("DEBUG", "1+2"),
                               JsonRecord("WARN", "  7"),
                               JsonRecord("ERROR", "pkg 3"),
                           }));
}

TEST_F(LoggerTest, TextRecordThroughContext) {
  InitLogger(FileConfig("text", InfoLevel, kHostSyslog));
  // The message is quoted because it contains a space; the module's Chinese text alone needs no
  // quotes. The host's fields surround the module, projectId coming last.
  WithContext(NewModuleContext(Context(), "启动驱动")).Infof("start: stream创建错误");
  EXPECT_EQ(FileRecords(TimeForm::kText),
            Records{"time=<T> level=INFO msg=\"start: stream创建错误\" logType=__syslog__ service=proj-svc-drv "
                    "module=启动驱动 projectId=proj\n"});
}

TEST_F(LoggerTest, AttributesInTheOrderTheyWereFixed) {
  InitLogger(FileConfig());
  Logger base = Default().WithField({{"a", 1}, {"b", "<x>"}});
  // Attributes come out in the order of the calls: a and b from base, then data, the context's
  // fields, and z. Within data the Map's keys are sorted, so id precedes v although v was given
  // first. The text <x> is written as it is, not escaped.
  Logger derived = base.NewData(Map{{"v", 2.5}, {"id", "d1"}})
                       .WithContext(NewTDMContext(Context(), "t1", "d1", "m"))
                       .WithField({{"z", List{1, "two"}}});
  derived.Infof("x");
  base.Infof("y");  // the parent is unchanged
  EXPECT_EQ(FileRecords(),
            (Records{JsonRecord("INFO", "x",
                                R"(,"a":1,"b":"<x>","data":{"id":"d1","v":2.5},"module":"m","table":"t1",)"
                                R"("tableData":"d1","z":[1,"two"])"),
                     JsonRecord("INFO", "y", R"(,"a":1,"b":"<x>")")}));
}

// A table's device loggers write what a context per device writes, in both
// forms, whichever fields the table's context carries around tableData.
TEST_F(LoggerTest, TableDataLoggersWriteWhatAContextPerDeviceWrites) {
  struct Case {
    const char* name;
    Context ctx;
  };
  const Context table = NewTableContext(NewModuleContext(Context(), "采集"), "t1");
  // The contexts differ in which fields stand around tableData, and one already carries a
  // tableData, which the device's value hides.
  const Case cases[] = {
      {"a table's context", table},
      {"nothing of its own", Context()},
      {"fields after tableData", NewDetailContext(NewFlowContext(table, "f \"1\""), "why")},
      {"a tableData of its own, hidden", NewTableDataContext(NewGroupContext(table, "g"), "earlier")},
      {"before and after", NewErrorContext(NewTraceIDContext(table, "tr"), NewErrorFocusNotice("看看", Error("e")))},
  };
  for (const char* format : {"json", "text"}) {
    for (const Case& c : cases) {
      TempDir dir;
      Config config = FileConfig(format, InfoLevel, kHostSyslog);
      config.OutputFile = dir / "app.log";
      InitLogger(config);
      const TableDataLoggers devices(c.ctx);
      for (const char* device : {"d1", "设备 \"2\"", ""}) {
        // The context form is written first and the prepared logger second, so records 0 and 1, 2
        // and 3, 4 and 5 must be equal in pairs.
        WithContext(NewTableDataContext(c.ctx, device)).Infof("sample {}", device);
        devices.For(device).Infof("sample {}", device);
      }
      Flush();
      const Records records = MaskTimes(ReadFile(dir / "app.log"), std::string_view(format) == "json"
                                                                        ? TimeForm::kJson
                                                                        : TimeForm::kText);
      // ASSERT, because the loop reads record i + 1 and an odd count would run past the end.
      ASSERT_EQ(records.size(), 6u) << format << ": " << c.name;
      for (std::size_t i = 0; i < records.size(); i += 2)
        EXPECT_EQ(records[i + 1], records[i]) << format << ": " << c.name;
    }
  }
}

TEST_F(LoggerTest, EmptyContextCarriesHostIdentityOnceSet) {
  InitLogger(FileConfig("json", InfoLevel, kHostSyslog));
  WithContext(Context()).Infof("with syslog");
  // This setting has no Syslog, so the same empty context now adds nothing: the identity comes
  // from the latest InitLogger, not from the context.
  InitLogger(FileConfig("json", InfoLevel, {}, "bare.log"));
  WithContext(Context()).Infof("without");
  EXPECT_EQ(FileRecords(), Records{JsonRecord("INFO", "with syslog",
                                              R"(,"logType":"__syslog__","service":"proj-svc-drv","projectId":"proj")")});
  EXPECT_EQ(FileRecords(TimeForm::kJson, "bare.log"), Records{JsonRecord("INFO", "without")});
}

TEST_F(LoggerTest, ErrorContextRecord) {
  InitLogger(FileConfig("json", InfoLevel, kHostSyslog));
  Context ctx = NewTDContext(Context(), "t1", "d1");
  // The notice becomes suggest, with focus 1, and the wrapped error becomes detail. A plain error,
  // as in the second record, gives only detail. suggest and focus stand before tableData although
  // the error was added after it.
  Error err = NewErrorFocusNotice("检查数据库地址", Error("dial tcp 10.0.0.1:3306: connection refused"));
  WithContext(NewErrorContext(ctx, err)).Errorf("连接数据库失败");
  WithContext(NewErrorContext(ctx, Error("plain"))).Errorf("失败");
  EXPECT_EQ(FileRecords(),
            (Records{JsonRecord("ERROR", "连接数据库失败",
                                R"(,"logType":"__syslog__","service":"proj-svc-drv","projectId":"proj","table":"t1",)"
                                R"("suggest":"检查数据库地址","focus":1,"tableData":"d1",)"
                                R"("detail":"dial tcp 10.0.0.1:3306: connection refused")"),
                     JsonRecord("ERROR", "失败",
                                R"(,"logType":"__syslog__","service":"proj-svc-drv","projectId":"proj","table":"t1",)"
                                R"("tableData":"d1","detail":"plain")")}));
}

TEST_F(LoggerTest, ContextOperationsAddFieldsToOneRecord) {
  InitLogger(FileConfig());
  Logger log = Default().WithField({{"a", 1}});
  Context ctx = NewGroupContext(Context(), "g1");
  // The context's group goes to this one record; log itself is unchanged, as the last record
  // without it shows.
  log.InfoContext(ctx, "n={}", 1);
  log.WarnContext(ctx, "w");
  log.ErrorContext(ctx, "e");
  log.DebugContext(ctx, "suppressed");
  log.Infof("plain");
  EXPECT_EQ(FileRecords(), (Records{JsonRecord("INFO", "n=1", R"(,"a":1,"group":"g1")"),
                                    JsonRecord("WARN", "w", R"(,"a":1,"group":"g1")"),
                                    JsonRecord("ERROR", "e", R"(,"a":1,"group":"g1")"),
                                    JsonRecord("INFO", "plain", R"(,"a":1)")}));
}

TEST_F(LoggerTest, ThresholdIsSharedByDerivedLoggers) {
  InitLogger(FileConfig());
  // Derived before the level changes, so it shows that loggers share one threshold and do not copy
  // it. The change goes both ways: the package's SetLevel reaches derived, and derived's SetLevel
  // reaches the package.
  Logger derived = Default().WithField({{"k", 1}});
  derived.Debugf("hidden");
  SetLevel(DebugLevel);  // the host does this for a Start with debug on
  derived.Debugf("shown");
  EXPECT_TRUE(derived.IsLevelEnabled(DebugLevel));
  derived.SetLevel(InfoLevel);
  EXPECT_FALSE(IsLevelEnabled(DebugLevel));
  Debugf("hidden again");
  SetLevel(ErrorLevel);
  derived.Warnf("hidden warning");
  EXPECT_FALSE(derived.IsLevelEnabled(WarnLevel));
  EXPECT_TRUE(derived.IsLevelEnabled(FatalLevel));
  EXPECT_EQ(FileRecords(), Records{JsonRecord("DEBUG", "shown", R"(,"k":1)")});
}

TEST_F(LoggerTest, SecondInitLeavesEarlierLoggersOnTheirOutput) {
  InitLogger(FileConfig("json", InfoLevel, {}, "first.log"));
  Logger old = Default().WithField({{"k", 1}});
  InitLogger(FileConfig("text", DebugLevel, {}, "second.log"));
  old.Infof("old");
  // Dropped although the new default logger is at debug: old keeps the threshold of the first
  // InitLogger along with its file.
  old.Debugf("old threshold");
  Infof("new");
  EXPECT_EQ(FileRecords(TimeForm::kJson, "first.log"), Records{JsonRecord("INFO", "old", R"(,"k":1)")});
  EXPECT_EQ(FileRecords(TimeForm::kText, "second.log"), Records{"time=<T> level=INFO msg=new\n"});
}

// Counts how often it is formatted.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

// Logs while being formatted.
struct Nested {};

// Fails while being formatted.
struct Throwing {};

}  // namespace
}  // namespace rowcast::logger

// A specialization of fmt::formatter has to be declared outside namespace rowcast, so that
// namespace is closed above and opened again below. It must also precede the first call that
// formats the type.
template <>
struct fmt::formatter<rowcast::logger::Counted> : fmt::formatter<std::string_view> {
  auto format(const rowcast::logger::Counted&, fmt::format_context& ctx) const {
    ++rowcast::logger::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

template <>
struct fmt::formatter<rowcast::logger::Nested> : fmt::formatter<std::string_view> {
  auto format(const rowcast::logger::Nested&, fmt::format_context& ctx) const {
    // Logs in the middle of building the outer message. This would deadlock if the outer call held
    // the handler's lock while formatting, and would spoil the text if both shared one buffer.
    rowcast::logger::Infof("inner {}", std::string(100'000, 'i'));
    return fmt::formatter<std::string_view>::format("nested", ctx);
  }
};

template <>
struct fmt::formatter<rowcast::logger::Throwing> : fmt::formatter<std::string_view> {
  // The return type is spelled out because a body that only throws would make auto deduce void,
  // while fmt needs the output iterator.
  auto format(const rowcast::logger::Throwing&, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    throw std::runtime_error("bad value");
  }
};

namespace rowcast::logger {
namespace {

TEST_F(LoggerTest, FormatterFailureIsWrittenIntoTheMessage) {
  InitLogger(FileConfig());
  Infof("x {} y", Throwing{});
  // What was formatted before the failure is kept, the exception's text follows in %!( ), and the
  // rest, here " y", is lost.
  EXPECT_EQ(FileRecords(), Records{JsonRecord("INFO", "x %!(bad value)")});
}

TEST_F(LoggerTest, SuppressedRecordIsNotFormatted) {
  InitLogger(FileConfig());
  Counted::formatted = 0;
  // Debugf, DebugContext and Debugln all drop the record before touching the argument; the Infof
  // after them shows that the counter does work.
  Debugf("{}", Counted{});
  Default().DebugContext(Context(), "{}", Counted{});
  Default().Debugln(Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  Infof("{}", Counted{});
  EXPECT_EQ(Counted::formatted, 1);
  EXPECT_EQ(FileRecords(), Records{JsonRecord("INFO", "counted")});
}

TEST_F(LoggerTest, ArgumentThatLogsWhileFormattedAndHugeRecords) {
  InitLogger(FileConfig());
  std::string big(200'000, 'b');
  Infof("outer {} {}", Nested{}, big);
  Infof("after");
  // The inner record comes first, being complete before the outer message is.
  EXPECT_EQ(FileRecords(), (Records{JsonRecord("INFO", "inner " + std::string(100'000, 'i')),
                                    JsonRecord("INFO", "outer nested " + big), JsonRecord("INFO", "after")}));
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  // Records longer than a pipe's atomic write size: without the handler's
  // lock the kernel may split and interleave them.
  constexpr int kWriters = 4;
  // 4 writers with 200 records of 10,000 bytes come to about 8 MB, far beyond what a pipe buffers,
  // so the reader has to run while they are written.
  constexpr int kRecords = 200;
  constexpr std::size_t kPayload = 10'000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Anything stdio still buffers goes to the real standard output, not into the pipe.
  std::fflush(nullptr);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string collected;
  // read returns 0 only when every write end is closed, so the loop ends after standard output is
  // restored below.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<std::size_t>(n));
  });
  InitLogger(StreamConfig("stdout"));
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([w] {
        Logger log = Default().WithField({{"w", w}});
        for (int r = 0; r < kRecords; ++r) log.Infof("w{} r{} {}", w, r, std::string(kPayload, 'x'));
      });
  }
  // Comes before standard output is restored, so that records still queued reach the pipe. The
  // writers have joined by then, and their derived loggers are gone.
  InitLogger(StreamConfig("stderr"));
  ::dup2(saved, STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  // The groups are the writer and record number from the message, the payload, and the writer
  // again from the attribute. The literal ends after a line break, which matches the record's own.
  const std::string record = R"re(\{"time":"[^"]+","level":"INFO","msg":"w([0-9]) r([0-9]+) (x+)","w":([0-9])\}
)re";
  std::map<int, int> next;
  auto lines = testing::Lines(collected);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kRecords));
  for (const auto& line : lines) {
    std::vector<std::string> m;
    ASSERT_TRUE(testing::FullMatch(line, record, &m)) << line.substr(0, 120);
    int w = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[4]), w);
    // A map entry starts at 0, so each writer's records have to appear as 0, 1, 2 and so on
    // without a gap.
    EXPECT_EQ(std::stoi(m[2]), next[w]++);
    EXPECT_EQ(m[3].size(), kPayload);
  }
}

// Death tests run in a fresh copy of the test binary, so the default logger
// there is the one the process starts with.
class LoggerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool IsOneRecord(const std::string& err, const std::string& want) {
  Records got = MaskTimes(err, TimeForm::kJson);
  return got == Records{want};
}

TEST_F(LoggerDeathTest, FatalfWritesOneErrorRecordAndExitsWithOne) {
  auto fatal = [] {
    // This text would land in standard error and fail the comparison, so the test shows that
    // Fatalf ends the process without running exit handlers.
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    InitLogger(StreamConfig("stderr"));
    Fatalf("连接失败: {}", "mqtt");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& err) {
                return IsOneRecord(err, JsonRecord("ERROR", "连接失败: mqtt"));
              }));
}

TEST_F(LoggerDeathTest, FatallnOfADerivedLogger) {
  auto fatal = [] {
    // At the error level the fatal record still gets through, because it is written as ERROR.
    InitLogger(StreamConfig("stderr", ErrorLevel));
    Default().WithField({{"module", "mq"}}).Fatalln("lost", Error("EOF"));
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& err) {
                return IsOneRecord(err, JsonRecord("ERROR", "lost EOF", R"(,"module":"mq")"));
              }));
}

TEST_F(LoggerDeathTest, BeforeInitPlainRecordsGoToStandardError) {
  auto log = [] {
    SetLevel(DebugLevel);  // no visible effect before InitLogger
    Debugf("hidden");
    // Has no effect either: the INFO record and the WARN after it are still written.
    SetLevel(ErrorLevel);
    Default().WithField({{"key", "a b"}, {"n", 1}}).Infof("hello world");
    WithContext(NewModuleContext(Context(), "启动")).Warnf("w");
    std::fprintf(stderr, "enabled debug=%d info=%d\n", IsLevelEnabled(DebugLevel), IsLevelEnabled(InfoLevel));
    // _Exit runs no exit handlers or destructors, so the records must have been written by the
    // time their calls returned. The fprintf line is out too, as stderr is unbuffered.
    std::_Exit(0);
  };
  EXPECT_EXIT(log(), ::testing::ExitedWithCode(0), ::testing::Truly([](const std::string& err) {
                return MaskTimes(err, TimeForm::kPlain) ==
                       Records{"<T> INFO hello world key=\"a b\" n=1\n", "<T> WARN w module=启动\n",
                               "enabled debug=0 info=1\n"};
              }));
}

}  // namespace
}  // namespace rowcast::logger

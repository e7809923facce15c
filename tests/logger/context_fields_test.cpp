// Log context fields: attaching, reading, the order records carry them in,
// and the error helpers that feed them.
#include <gtest/gtest.h>

#include "sdk/logger/context_fields.h"
#include "sdk/logger/handler.h"
#include "sdk/logger/logger.h"
#include "test_support.h"

namespace rowcast::logger {
namespace {

// The context's fields as a JSON attribute fragment.
std::string Fields(const Context& ctx, const Syslog& syslog = {}) {
  // The handler is here for its encoding alone: no record is handled, so nothing reaches the
  // memory output and the info threshold plays no part.
  auto handler = NewJsonHandler(std::make_shared<testing::MemoryOutput>(),
                                std::make_shared<const Threshold>(static_cast<int>(RecordLevel::kInfo)));
  std::string attrs;
  // Each field is appended with its own leading comma, so the fragment can follow a "msg" member
  // directly. With no field to write, the string stays empty.
  getFields(*handler, attrs, ctx, syslog);
  return attrs;
}

TEST(ContextFieldsTest, EveryFieldInRecordOrder) {
  // Attached in reverse order: the record order does not depend on it.
  Context ctx;
  ctx = NewDetailContext(ctx, "x");
  ctx = NewFlowContext(ctx, "f");
  ctx = NewTableDataContext(ctx, "d1");
  ctx = NewFocusContext(ctx, FocusNotice);
  ctx = NewSuggestContext(ctx, "检查网络");
  ctx = NewGroupContext(ctx, "g1");
  ctx = NewTableContext(ctx, "t1");
  ctx = NewProjectContext(ctx, "p");
  ctx = NewModuleContext(ctx, "启动驱动");
  ctx = NewServiceContext(ctx, "svc");
  ctx = NewStackContext(ctx, Error("boom"));
  ctx = NewTagContext(ctx, "tg");
  ctx = NewUserIDContext(ctx, "u");
  ctx = NewTraceIDContext(ctx, "tr");
  // Both fallbacks are supplied, yet the context's own "svc" and "p" win. The result is one
  // literal split over several lines, so any change in field order shows up here.
  EXPECT_EQ(Fields(ctx, {"fallback-svc", "fallback-proj"}),
            R"(,"trace_id":"tr","user_id":"u","tag":"tg","stack":"boom","logType":"__syslog__","service":"svc",)"
            R"("module":"启动驱动","projectId":"p","table":"t1","group":"g1","suggest":"检查网络","focus":1,)"
            R"("tableData":"d1","flow":"f","detail":"x")");
}

// In these cases logType appears exactly where a service is written: a project on its own gives
// just projectId, without logType.
TEST(ContextFieldsTest, ServiceAndProjectFallBackToSyslog) {
  struct Case {
    Context ctx;
    Syslog syslog;
    std::string want;
  };
  // In the last case the empty service hides "proj-svc-drv" and the syslog project is empty too,
  // so service, projectId and logType all drop out and the fragment is "".
  const Case cases[] = {
      {Context(), {}, ""},
      {Context(), {"proj-svc-drv", "proj"}, R"(,"logType":"__syslog__","service":"proj-svc-drv","projectId":"proj")"},
      {NewServiceContext(Context(), "own"), {"proj-svc-drv", "proj"},
       R"(,"logType":"__syslog__","service":"own","projectId":"proj")"},
      {NewProjectContext(Context(), "p2"), {}, R"(,"projectId":"p2")"},
      // A value of its own, even an empty one, hides the fallback.
      {NewServiceContext(Context(), ""), {"proj-svc-drv", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.ctx, c.syslog), c.want);
}

// Zero and negative values both count as no focus, so -1 leaves no trace, while 7 is written as
// the number 7 and not reduced to 1.
TEST(ContextFieldsTest, FocusIsWrittenOnlyAboveZero) {
  struct Case {
    Focus focus;
    std::string want;
  };
  const Case cases[] = {{0, ""}, {-1, ""}, {1, R"(,"focus":1)"}, {7, R"(,"focus":7)"}};
  for (const auto& c : cases) EXPECT_EQ(Fields(NewFocusContext(Context(), c.focus)), c.want) << c.focus;
}

TEST(ContextFieldsTest, TableDeviceAndModuleOrder) {
  EXPECT_EQ(Fields(NewTDContext(Context(), "t1", "d1")), R"(,"table":"t1","tableData":"d1")");
  // The module is the last argument but the first field written, because the record order decides,
  // not the argument order.
  EXPECT_EQ(Fields(NewTDMContext(Context(), "t1", "d1", "采集")),
            R"(,"module":"采集","table":"t1","tableData":"d1")");
}

// A plain error supplies just the detail. A log error is taken apart instead: its suggestion and
// focus become fields of their own, and the detail is the text of the underlying cause.
TEST(ContextFieldsTest, NewErrorContext) {
  Error refused("dial tcp: connection refused");
  Error notice = NewErrorFocusNotice("检查网络", refused);
  struct Case {
    std::string name;
    std::optional<Error> err;
    std::string want;
  };
  // The wrapped case shows that the outermost error decides. Wrap gives it a new text and no log
  // payload of its own, so the suggestion and focus of the notice inside do not surface. A notice
  // without a cause has no text, and the detail field is left out rather than written empty.
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"plain error", refused, R"(,"detail":"dial tcp: connection refused")"},
      {"log error", notice,
       R"(,"suggest":"检查网络","focus":1,"detail":"dial tcp: connection refused")"},
      {"wrapped log error counts as plain", Error::Wrap("start: dial tcp: connection refused", notice),
       R"(,"detail":"start: dial tcp: connection refused")"},
      {"log error without cause", NewErrorFocusNotice("检查配置", std::nullopt),
       R"(,"suggest":"检查配置","focus":1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(NewErrorContext(Context(), c.err)), c.want) << c.name;
}

TEST(ContextFieldsTest, NewErrorFocusNoticeWrapsWithStack) {
  Error err = NewErrorFocusNotice("检查网络", Error("timeout"));
  // The notice takes its text from the cause; the suggestion stays in the payload and does not
  // become part of the text.
  EXPECT_EQ(err.text(), "timeout");
  ASSERT_NE(err.payload<LogError>(), nullptr);
  EXPECT_EQ(err.payload<LogError>()->Suggest, "检查网络");
  EXPECT_EQ(err.payload<LogError>()->focus, FocusNotice);
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "timeout");
  // A bare Error carries no frames, as the "boom" stack field above shows, so the stack found on
  // the cause was added while the notice was built.
  EXPECT_TRUE(err.cause()->has_stack());
  // The "stack" field lists the frames after the text.
  std::string stack = Fields(NewStackContext(Context(), err));
  // In the raw string, \n is the two-character JSON escape and not a line break. Just the start is
  // compared because the frames that follow depend on the build.
  EXPECT_TRUE(stack.starts_with(R"(,"stack":"timeout\n)")) << stack;

  // Without a cause there is nothing to wrap: the text is empty and cause() is null, but the
  // payload is still attached.
  Error bare = NewErrorFocusNotice("检查配置", std::nullopt);
  EXPECT_EQ(bare.text(), "");
  EXPECT_EQ(bare.cause(), nullptr);
  ASSERT_NE(bare.payload<LogError>(), nullptr);
  EXPECT_EQ(bare.payload<LogError>()->focus, FocusNotice);
}

TEST(ContextFieldsTest, ReadersAndDerivation) {
  Context root;
  Context ctx = NewModuleContext(NewTDContext(root, "t1", "d1"), "m1");
  Context later = NewModuleContext(ctx, "m2");
  EXPECT_EQ(FromModuleContext(later), "m2");  // a later value hides an earlier one
  EXPECT_EQ(FromModuleContext(ctx), "m1");    // attaching never changes the given context
  EXPECT_EQ(FromModuleContext(root), "");
  EXPECT_EQ(FromTableContext(ctx), "t1");
  EXPECT_EQ(FromTableDataContext(ctx), "d1");

  // Read this from the inside out: the trace ID is attached first and the detail last. Each reader
  // below must find its value however many later ones lie on top of it.
  Context all = NewDetailContext(
      NewFlowContext(NewFocusContext(NewSuggestContext(NewGroupContext(NewTagContext(NewUserIDContext(
                                                                            NewTraceIDContext(root, "tr"), "u"),
                                                                        "tg"),
                                                          "g"),
                                         "s"),
                     3),
                     "f"),
      "x");
  EXPECT_EQ(FromTraceIDContext(all), "tr");
  EXPECT_EQ(FromUserIDContext(all), "u");
  EXPECT_EQ(FromTagContext(all), "tg");
  EXPECT_EQ(FromGroupContext(all), "g");
  EXPECT_EQ(FromSuggestContext(all), "s");
  EXPECT_EQ(FromFocusContext(all), 3);
  EXPECT_EQ(FromFlowContext(all), "f");
  EXPECT_EQ(FromDetailContext(all), "x");
  // An absent value reads as 0 for the focus and as an empty optional for the stack, where the
  // string readers give "".
  EXPECT_EQ(FromFocusContext(root), 0);
  EXPECT_FALSE(FromStackContext(root).has_value());
  ASSERT_TRUE(FromStackContext(NewStackContext(root, Error("e"))).has_value());
  EXPECT_EQ(FromStackContext(NewStackContext(root, Error("e")))->text(), "e");
}

// Unlike getFields, which is handed its syslog as an argument, these two readers take the fallback
// from the process-wide default logger, so InitLogger has to run before them.
TEST(ContextFieldsTest, ServiceAndProjectReadersFallBackToDefaultLogger) {
  Config config;
  config.Output = "stdout";
  config.Syslog = {"proj-svc-drv", "proj"};
  InitLogger(config);
  EXPECT_EQ(FromServiceContext(Context()), "proj-svc-drv");
  EXPECT_EQ(FromProjectContext(Context()), "proj");
  EXPECT_EQ(FromServiceContext(NewServiceContext(Context(), "own")), "own");
  EXPECT_EQ(FromProjectContext(NewProjectContext(Context(), "p2")), "p2");
}

}  // namespace
}  // namespace rowcast::logger

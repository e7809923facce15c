#include "sdk/logger/context_fields.h"

#include <string_view>

#include "sdk/logger/handler.h"
#include "sdk/logger/logger.h"

namespace rowcast::logger {
namespace {

// Private keys: only this package can attach or read these fields.
const ContextKey kTraceIDKey{"logger.traceID"};
const ContextKey kUserIDKey{"logger.userID"};
const ContextKey kTagKey{"logger.tag"};
const ContextKey kStackKey{"logger.stack"};
const ContextKey kServiceKey{"logger.service"};
const ContextKey kModuleKey{"logger.module"};
const ContextKey kProjectKey{"logger.project"};
const ContextKey kTableKey{"logger.table"};
const ContextKey kGroupKey{"logger.group"};
const ContextKey kSuggestKey{"logger.suggest"};
const ContextKey kFocusKey{"logger.focus"};
const ContextKey kTableDataKey{"logger.tableData"};
const ContextKey kFlowKey{"logger.flow"};
const ContextKey kDetailKey{"logger.detail"};

// The view points into the string the context holds, so it must be used or copied while that
// context is alive. An absent field and one attached as empty text both come back empty.
std::string_view TextOf(const Context& ctx, const ContextKey& key) {
  const std::string* v = ctx.Value<std::string>(key);
  return v ? std::string_view(*v) : std::string_view();
}

// The fallback stands in only for an absent field; text attached as "" is present and wins. With
// fallback "gateway", a context without the field yields "gateway", but one carrying "" yields "".
// The result may view the fallback, which must then outlive it.
std::string_view TextOr(const Context& ctx, const ContextKey& key, std::string_view fallback) {
  const std::string* v = ctx.Value<std::string>(key);
  return v ? std::string_view(*v) : fallback;
}

// Since empty text is skipped, attaching "" over an earlier value removes that attribute from the
// record.
void AppendIfSet(const Handler& handler, std::string& attrs, std::string_view name, std::string_view value) {
  if (!value.empty()) handler.AppendString(attrs, name, value);
}

}  // namespace

Context NewTraceIDContext(const Context& ctx, std::string traceID) { return ctx.WithValue(kTraceIDKey, std::move(traceID)); }
Context NewUserIDContext(const Context& ctx, std::string userID) { return ctx.WithValue(kUserIDKey, std::move(userID)); }
Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithValue(kTagKey, std::move(tag)); }
// Keeps the Error itself rather than its text; getFields renders it each time it runs.
Context NewStackContext(const Context& ctx, Error err) { return ctx.WithValue(kStackKey, std::move(err)); }
Context NewServiceContext(const Context& ctx, std::string service) { return ctx.WithValue(kServiceKey, std::move(service)); }
Context NewModuleContext(const Context& ctx, std::string module) { return ctx.WithValue(kModuleKey, std::move(module)); }
Context NewProjectContext(const Context& ctx, std::string project) { return ctx.WithValue(kProjectKey, std::move(project)); }
Context NewTableContext(const Context& ctx, std::string table) { return ctx.WithValue(kTableKey, std::move(table)); }
Context NewGroupContext(const Context& ctx, std::string group) { return ctx.WithValue(kGroupKey, std::move(group)); }
Context NewSuggestContext(const Context& ctx, std::string suggest) { return ctx.WithValue(kSuggestKey, std::move(suggest)); }
Context NewFocusContext(const Context& ctx, Focus focus) { return ctx.WithValue(kFocusKey, focus); }
Context NewTableDataContext(const Context& ctx, std::string tableData) { return ctx.WithValue(kTableDataKey, std::move(tableData)); }
Context NewFlowContext(const Context& ctx, std::string flow) { return ctx.WithValue(kFlowKey, std::move(flow)); }
Context NewDetailContext(const Context& ctx, std::string detail) { return ctx.WithValue(kDetailKey, std::move(detail)); }

// The device id goes under the tableData key, so FromTableDataContext reads it back.
Context NewTDContext(const Context& ctx, std::string table, std::string device) {
  return NewTableDataContext(NewTableContext(ctx, std::move(table)), std::move(device));
}

Context NewTDMContext(const Context& ctx, std::string table, std::string device, std::string module) {
  return NewModuleContext(NewTDContext(ctx, std::move(table), std::move(device)), std::move(module));
}

Context NewErrorContext(const Context& ctx, const std::optional<Error>& err) {
  if (!err) return ctx;
  // Replaces the detail for every error, whereas an error without a LogError payload leaves a
  // suggest or focus already on `ctx` in force.
  Context derived = NewDetailContext(ctx, err->text());
  // Only the error's own payload counts, never one of a wrapped cause.
  if (const LogError* logError = err->payload<LogError>()) {
    // Attached even when empty, so an outer hint does not survive beside an unrelated error: over
    // suggest "check cable", a LogError with Suggest "" leaves no suggest to write. A focus of 0
    // hides an earlier one in the same way.
    derived = NewSuggestContext(derived, logError->Suggest);
    derived = NewFocusContext(derived, logError->focus);
  }
  return derived;
}

std::string FromTraceIDContext(const Context& ctx) { return std::string(TextOf(ctx, kTraceIDKey)); }
std::string FromUserIDContext(const Context& ctx) { return std::string(TextOf(ctx, kUserIDKey)); }
std::string FromTagContext(const Context& ctx) { return std::string(TextOf(ctx, kTagKey)); }

std::optional<Error> FromStackContext(const Context& ctx) {
  const Error* err = ctx.Value<Error>(kStackKey);
  return err ? std::optional<Error>(*err) : std::nullopt;
}

std::string FromServiceContext(const Context& ctx) {
  // Held in a local because TextOr may return a view of the fallback text, which is copied into
  // the result before `d` goes away.
  Logger d = Default();
  return std::string(TextOr(ctx, kServiceKey, d.syslog().ServiceName));
}

std::string FromModuleContext(const Context& ctx) { return std::string(TextOf(ctx, kModuleKey)); }

std::string FromProjectContext(const Context& ctx) {
  Logger d = Default();
  return std::string(TextOr(ctx, kProjectKey, d.syslog().ProjectId));
}

std::string FromTableContext(const Context& ctx) { return std::string(TextOf(ctx, kTableKey)); }
std::string FromGroupContext(const Context& ctx) { return std::string(TextOf(ctx, kGroupKey)); }
std::string FromSuggestContext(const Context& ctx) { return std::string(TextOf(ctx, kSuggestKey)); }

Focus FromFocusContext(const Context& ctx) {
  const Focus* focus = ctx.Value<Focus>(kFocusKey);
  // An attached 0 and no focus at all look the same to the caller.
  return focus ? *focus : 0;
}

std::string FromTableDataContext(const Context& ctx) { return std::string(TextOf(ctx, kTableDataKey)); }
std::string FromFlowContext(const Context& ctx) { return std::string(TextOf(ctx, kFlowKey)); }
std::string FromDetailContext(const Context& ctx) { return std::string(TextOf(ctx, kDetailKey)); }

void getFieldsBeforeTableData(const Handler& handler, std::string& attrs, const Context& ctx, const Syslog& syslog) {
  AppendIfSet(handler, attrs, "trace_id", TextOf(ctx, kTraceIDKey));
  AppendIfSet(handler, attrs, "user_id", TextOf(ctx, kUserIDKey));
  AppendIfSet(handler, attrs, "tag", TextOf(ctx, kTagKey));
  if (const Error* stack = ctx.Value<Error>(kStackKey)) handler.AppendString(attrs, "stack", stack->Detailed());
  // "traceId" and "spanId" would come from a tracing span carried by the
  // context; nothing in this system starts a span, so they are never written.
  if (std::string_view service = TextOr(ctx, kServiceKey, syslog.ServiceName); !service.empty()) {
    handler.AppendString(attrs, "logType", "__syslog__");
    handler.AppendString(attrs, "service", service);
  }
  AppendIfSet(handler, attrs, "module", TextOf(ctx, kModuleKey));
  AppendIfSet(handler, attrs, "projectId", TextOr(ctx, kProjectKey, syslog.ProjectId));
  AppendIfSet(handler, attrs, "table", TextOf(ctx, kTableKey));
  AppendIfSet(handler, attrs, "group", TextOf(ctx, kGroupKey));
  AppendIfSet(handler, attrs, "suggest", TextOf(ctx, kSuggestKey));
  if (const Focus* focus = ctx.Value<Focus>(kFocusKey); focus && *focus > 0)
    handler.AppendInt(attrs, "focus", *focus);
}

void getTableDataField(const Handler& handler, std::string& attrs, std::string_view tableData) {
  AppendIfSet(handler, attrs, "tableData", tableData);
}

void getFieldsAfterTableData(const Handler& handler, std::string& attrs, const Context& ctx) {
  AppendIfSet(handler, attrs, "flow", TextOf(ctx, kFlowKey));
  AppendIfSet(handler, attrs, "detail", TextOf(ctx, kDetailKey));
}

void getFields(const Handler& handler, std::string& attrs, const Context& ctx, const Syslog& syslog) {
  getFieldsBeforeTableData(handler, attrs, ctx, syslog);
  getTableDataField(handler, attrs, TextOf(ctx, kTableDataKey));
  getFieldsAfterTableData(handler, attrs, ctx);
}

}  // namespace rowcast::logger

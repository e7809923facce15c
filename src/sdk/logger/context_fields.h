// Log context fields: values a task attaches to its request context so that
// every record written through WithContext(ctx) carries them as attributes.
//
// Each field rides on the context under a private key of this package, so no
// other component's value can collide with it. A value of another type than
// the field's (a number stored as module, a text as focus) reads as absent.
// Attaching never changes the given context: it returns a derived one, and a
// later value for a field hides an earlier one.
//
//   field      type    attached with                 written under
//   trace id   text    NewTraceIDContext             "trace_id"
//   user id    text    NewUserIDContext              "user_id"
//   tag        text    NewTagContext                 "tag"
//   stack      Error   NewStackContext               "stack" (text with call stack)
//   service    text    NewServiceContext             "logType" + "service"
//   module     text    NewModuleContext, NewTDMContext          "module"
//   project    text    NewProjectContext             "projectId"
//   table      text    NewTableContext, NewTDContext, NewTDMContext      "table"
//   group      text    NewGroupContext               "group"
//   suggest    text    NewSuggestContext, NewErrorContext        "suggest"
//   focus      Focus   NewFocusContext, NewErrorContext          "focus"
//   tableData  text    NewTableDataContext, NewTDContext, NewTDMContext  "tableData"
//   flow       text    NewFlowContext                "flow"
//   detail     text    NewDetailContext, NewErrorContext         "detail"
//
// The host itself never attaches trace id, user id, tag, service, project or
// flow; their setters exist for completeness. Service and project fall back
// to the default logger's Syslog when the context has no value of their own.
//
// All functions are pure apart from reading the default logger; callable
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/logger/config.h"
#include "sdk/logger/log_error.h"

namespace rowcast::logger {

class Handler;

Context NewTraceIDContext(const Context& ctx, std::string traceID);
Context NewUserIDContext(const Context& ctx, std::string userID);
Context NewTagContext(const Context& ctx, std::string tag);
Context NewStackContext(const Context& ctx, Error err);
Context NewServiceContext(const Context& ctx, std::string service);
Context NewModuleContext(const Context& ctx, std::string module);
Context NewProjectContext(const Context& ctx, std::string project);
Context NewTableContext(const Context& ctx, std::string table);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewSuggestContext(const Context& ctx, std::string suggest);
Context NewFocusContext(const Context& ctx, Focus focus);
Context NewTableDataContext(const Context& ctx, std::string tableData);
Context NewFlowContext(const Context& ctx, std::string flow);
Context NewDetailContext(const Context& ctx, std::string detail);

// table, then tableData.
Context NewTDContext(const Context& ctx, std::string table, std::string device);
// table, tableData, then module.
Context NewTDMContext(const Context& ctx, std::string table, std::string device, std::string module);

// Without `err`, `ctx` unchanged. Otherwise detail = the error's text and, when
// the error itself is a LogError (one that merely wraps a LogError does not
// count), suggest = its Suggest and focus = its focus.
Context NewErrorContext(const Context& ctx, const std::optional<Error>& err);

// Readers: the field's value; empty text, 0 or no error when absent.
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
std::optional<Error> FromStackContext(const Context& ctx);
std::string FromServiceContext(const Context& ctx);  // else Default()'s Syslog.ServiceName
std::string FromModuleContext(const Context& ctx);
std::string FromProjectContext(const Context& ctx);  // else Default()'s Syslog.ProjectId
std::string FromTableContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromSuggestContext(const Context& ctx);
Focus FromFocusContext(const Context& ctx);
std::string FromTableDataContext(const Context& ctx);
std::string FromFlowContext(const Context& ctx);
std::string FromDetailContext(const Context& ctx);

// Appends the context's fields to `attrs` in `handler`'s form, in this order,
// each only when set: trace_id, user_id, tag, stack, logType + service (when
// the service, else syslog.ServiceName, is not empty), module, projectId
// (project, else syslog.ProjectId), table, group, suggest, focus (when above
// 0), tableData, flow, detail.
void getFields(const Handler& handler, std::string& attrs, const Context& ctx, const Syslog& syslog);
// getFields in three parts: the fields before tableData, tableData = the
// given text (when not empty), and the fields after it (flow, detail).
void getFieldsBeforeTableData(const Handler& handler, std::string& attrs, const Context& ctx, const Syslog& syslog);
void getTableDataField(const Handler& handler, std::string& attrs, std::string_view tableData);
void getFieldsAfterTableData(const Handler& handler, std::string& attrs, const Context& ctx);

}  // namespace rowcast::logger

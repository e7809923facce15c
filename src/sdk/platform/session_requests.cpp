// The four unary requests a driver can make of the platform through the
// host: report an event, write a command's run log, update a table record,
// fetch a device record. The host's App operations forward to the session,
// which makes the call on its current connection.
#include <fmt/format.h>

#include "driver.grpc.pb.h"
#include "sdk/base/json_reader.h"
#include "sdk/entity/json.h"
#include "sdk/platform/session.h"
#include "sdk/platform/session_connection.h"

namespace rowcast::platform {
Error NotConnected() { return Error("与平台的连接尚未建立"); }

namespace {

// The platform's answer: status false carries the error text in `info`,
// taken as it is.
Status Outcome(const ::driver::Response& response) {
  if (!response.status()) return Fail(Error(response.info()));
  return {};
}

// A `Request` of this host's project carrying `data`.
template <class Record>
Result<::driver::Request> ProjectRequest(const std::string& project, const Record& record) {
  auto data = entity::ToJson(record);
  if (!data) return Fail(data.error());
  ::driver::Request request;
  request.set_project(project);
  request.set_data(std::move(*data));
  return request;
}

}  // namespace

Status Session::WriteEvent(const Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return Fail("表、设备或事件ID为空");
  auto request = ProjectRequest(settings_.Project, event);
  if (!request) return Fail(request.error());
  auto conn = current();
  if (!conn) return Fail(conn.error());
  ::driver::Response response;
  Status s = CallUnary(ctx, **conn, [&](grpc::ClientContext* call, std::function<void(grpc::Status)> done) {
    (*conn)->stub().async()->Event(call, &*request, &response, std::move(done));
  });
  if (!s) return s;
  return Outcome(response);
}

Status Session::RunLog(const Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return Fail("流水号为空");
  auto request = ProjectRequest(settings_.Project, log);
  if (!request) return Fail(request.error());
  auto conn = current();
  if (!conn) return Fail(conn.error());
  ::driver::Response response;
  Status s = CallUnary(ctx, **conn, [&](grpc::ClientContext* call, std::function<void(grpc::Status)> done) {
    (*conn)->stub().async()->CommandLog(call, &*request, &response, std::move(done));
  });
  if (!s) return s;
  return Outcome(response);
}

Status Session::UpdateTableData(const Context& ctx, const std::string& table, const std::string& id, const Map& data,
                               Map& dest) {
  if (table.empty() || id.empty()) return Fail("表或记录id为空");
  auto request = ProjectRequest(settings_.Project, entity::TableData{table, id, data});
  if (!request) return Fail(request.error());
  auto conn = current();
  if (!conn) return Fail(conn.error());
  ::driver::Response response;
  Status s = CallUnary(ctx, **conn, [&](grpc::ClientContext* call, std::function<void(grpc::Status)> done) {
    (*conn)->stub().async()->UpdateTableData(call, &*request, &response, std::move(done));
  });
  if (!s) return s;
  if (Status answer = Outcome(response); !answer) return answer;
  return json::Decode(response.result(), "Map", dest);
}

Status Session::FindDevice(const Context& ctx, const std::string& table, const std::string& id, Value& dest) {
  if (id.empty()) return Fail("设备ID为空");
  auto conn = current();
  if (!conn) return Fail(conn.error());
  ::driver::TableDataRequest request;
  request.set_projectid(settings_.Project);
  request.set_service(settings_.ServiceID);
  request.set_driverid(settings_.Driver.ID);
  request.set_tableid(table);
  request.set_tabledataid(id);
  ::driver::Response response;
  Status s = CallUnary(ctx, **conn, [&](grpc::ClientContext* call, std::function<void(grpc::Status)> done) {
    (*conn)->stub().async()->FindTableData(call, &request, &response, std::move(done));
  });
  if (!s) return s;
  if (Status answer = Outcome(response); !answer) return answer;
  if (Status decoded = json::Decode(response.result(), "Value", dest); !decoded)
    return Fail(fmt::format("解析请求结果错误: {}", decoded.error().text()));
  return {};
}

}  // namespace rowcast::platform

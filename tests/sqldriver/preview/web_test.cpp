// The shared HTTP reply functions, the error records and the embedded Swagger
// files, on requests made in memory (no server needed).
#include <httplib.h>

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqldriver/models/models.h"
#include "sqldriver/preview/engine.h"
#include "sqldriver/preview/http_reply.h"
#include "sqldriver/preview/response_error.h"
#include "sqldriver/preview/swagger.h"

namespace rowcast::preview {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A request and its reply, as an Exchange sees them.
struct Call {
  // An Exchange is built from these two objects and its results are read back from res, so a Call
  // has to outlive its Exchange.
  httplib::Request req;
  httplib::Response res;

  Call(std::string method, std::string path, std::string body = "") {
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
  }
};

TEST(ResError, BodiesAndStatuses) {
  // The "{}" in the format takes the trailing argument, so the message becomes "名称x无效". The code 7
  // goes into the body while 422 becomes the HTTP status.
  const ResponseError with_field =
      NewResponseWithField(422, "name", 7, Value(), "名称{}无效", "x");
  struct Case {
    const char* what;
    Error error;
    // When empty, the error's own status is used, or 400 for a plain error. When set, it changes
    // only the HTTP status: the 403 case still has code 401 in its body.
    std::optional<int> status;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"a plain error becomes a bad request with its text", Error("配置的数据库驱动类型[access]有误！"),
       std::nullopt, 400,
       R"({"code":400,"message":"配置的数据库驱动类型[access]有误！","field":"","detail":"配置的数据库驱动类型[access]有误！"})"},
      {"a predefined error as it stands", ErrNotToken().AsError(), std::nullopt, 401,
       R"({"code":401,"message":"未找到令牌","field":"","detail":"未找到令牌"})"},
      {"the status passed wins", ErrInvalidToken().AsError(), 403, 403,
       R"({"code":401,"message":"令牌失效","field":"","detail":"令牌失效"})"},
      {"a field names one more member; keys ascending", with_field.AsError(), std::nullopt, 422,
       R"({"code":7,"detail":"名称x无效","message":"名称x无效","name":"名称x无效"})"},
      {"a wrapped error keeps its own text as detail",
       WrapResponseWithField(Error("bad <input>"), 400, "", 100020001, Value(), "解析失败 - {}", "bad <input>")
           .AsError(),
       std::nullopt, 400,
       R"({"code":100020001,"message":"解析失败 - bad \u003cinput\u003e","field":"","detail":"bad \u003cinput\u003e"})"},
  };
  for (const Case& c : cases) {
    // Each case gets its own request and reply, so an ended exchange or an earlier body cannot
    // leak into the next one.
    Call call("POST", "/sqlFeed/preview");
    Exchange ex(call.req, call.res);
    ResError(ex, c.error, c.status);
    EXPECT_TRUE(ex.ended()) << c.what;
    EXPECT_EQ(call.res.status, c.want_status) << c.what;
    EXPECT_EQ(call.res.body, c.want_body) << c.what;
    EXPECT_EQ(call.res.get_header_value("Content-Type"), "application/json; charset=utf-8") << c.what;
    // The body is also kept in the exchange under kResBodyKey, and must equal what was sent. The
    // pointer is asserted before it is dereferenced.
    ASSERT_NE(ex.Get(kResBodyKey), nullptr) << c.what;
    EXPECT_EQ(*ex.Get(kResBodyKey), c.want_body) << c.what;
  }
  // ResError worked on copies.
  EXPECT_EQ(ErrBadRequest().Message, "请求发生错误");
  EXPECT_EQ(ErrBadRequest().ERR->text(), "请求发生错误");
  // The case above that passed 403 used this same record, so 401 here shows that the override did
  // not stick to it.
  EXPECT_EQ(ErrInvalidToken().StatusCode, 401);
}

// Pins the status, code and message of each record listed, since clients see all three. Status and
// code usually agree, but not for ErrNotFound: it answers with HTTP 400 and the code 100030002.
TEST(ResponseError, PredefinedRecords) {
  struct Case {
    const ResponseError& e;
    int status, code;
    const char* message;
  };
  const Case cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误"},
      {ErrInvalidParent(), 400, 400, "无效的父级节点"},
      {ErrNotAllowDeleteWithChild(), 400, 400, "含有子级，不能删除"},
      {ErrNotAllowDelete(), 400, 400, "资源不允许删除"},
      {ErrInvalidUserName(), 400, 400, "无效的用户名"},
      {ErrInvalidPassword(), 400, 400, "无效的密码"},
      {ErrInvalidUser(), 400, 400, "无效的用户"},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员"},
      {ErrNoPerm(), 401, 401, "无访问权限"},
      {ErrInvalidToken(), 401, 401, "令牌失效"},
      {ErrNotToken(), 401, 401, "未找到令牌"},
      {ErrNotFound(), 400, 100030002, "资源不存在"},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许"},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁"},
      {ErrInternalServer(), 500, 500, "服务器发生错误"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.StatusCode, c.status) << c.message;
    EXPECT_EQ(c.e.Code, c.code) << c.message;
    EXPECT_EQ(c.e.Message, c.message);
    EXPECT_EQ(c.e.Text(), c.message);
    // An empty Field selects the reply form with the plain "field" member instead of one named
    // after the field.
    EXPECT_TRUE(c.e.Field.empty());
  }
  EXPECT_EQ(ErrBadRequest().Data, Value(Map{}));  // the 400 records carry an empty map
  EXPECT_TRUE(ErrNotFound().ERR->has_stack());
}

// Two rewrites of the body are checked here. Apostrophes become u+0027 except on the preview,
// /core/data, /core/dataRecord and schema paths. The project's name becomes __project_id__ for the
// POST and PUT requests that are not on such a path; the GET case keeps the name but still has its
// apostrophes rewritten.
TEST(ParseJSON, ApostropheAndProjectRules) {
  struct Case {
    const char* method;
    const char* path;
    // With null the project falls back to "default", a word that the SQL does not contain, so "p1"
    // stays as it is.
    const char* project;  // x-request-project header, or null
    std::string want_sql;
  };
  const Case cases[] = {
      {"POST", "/sqlFeed/preview", nullptr, "SELECT 'it''s' FROM p1"},
      {"POST", "/core/data/x", nullptr, "SELECT 'it''s' FROM p1"},
      {"POST", "/other", nullptr, "SELECT u+0027itu+0027u+0027su+0027 FROM p1"},
      {"POST", "/core/t/schema/x", "p1", "SELECT 'it''s' FROM p1"},
      {"POST", "/core/thing", "p1", "SELECT u+0027itu+0027u+0027su+0027 FROM __project_id__"},
      {"PUT", "/warning/x", "p1", "SELECT u+0027itu+0027u+0027su+0027 FROM __project_id__"},
      {"POST", "/core/dataRecord/x", "p1", "SELECT 'it''s' FROM p1"},
      {"GET", "/core/thing", "p1", "SELECT u+0027itu+0027u+0027su+0027 FROM p1"},
  };
  for (const Case& c : cases) {
    // The SQL has four apostrophes, so a full rewrite gives u+0027itu+0027u+0027su+0027. The keys
    // "SQL" and "Port" also show that member names match whatever their case, and "unknown" that
    // extra members are ignored.
    Call call(c.method, c.path, R"({"SQL": "SELECT 'it''s' FROM p1", "Port": 5, "unknown": [1]})");
    if (c.project != nullptr) call.req.set_header("X-Request-Project", c.project);
    Exchange ex(call.req, call.res);
    models::Settings s;
    ASSERT_TRUE(ParseJSON(ex, s, "Settings")) << c.path;
    EXPECT_EQ(s.Sql, c.want_sql) << c.method << " " << c.path;
    // A member that is not text comes through the rewriting unchanged.
    EXPECT_EQ(s.Port, 5);
  }
}

TEST(ParseJSON, FailuresAreBadRequestsWithTheDecoderText) {
  // One body for each kind of failure: broken syntax, a value of the wrong type, and no body at
  // all.
  for (const char* body : {"not json", R"({"port": "abc"})", ""}) {
    Call call("POST", "/sqlFeed/preview", body);
    Exchange ex(call.req, call.res);
    models::Settings s;
    Status parsed = ParseJSON(ex, s, "Settings");
    ASSERT_FALSE(parsed) << body;
    const ResponseError* r = AsResponseError(parsed.error());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_EQ(r->Code, 100020001);
    ASSERT_TRUE(r->ERR);
    EXPECT_EQ(r->Message, "解析请求参数发生错误 - " + r->ERR->text());
    // The error's own text is the decoder's text alone; only Message carries the prefix in front
    // of it.
    EXPECT_EQ(parsed.error().text(), r->ERR->text());
  }
}

// Replies undo the rewriting that ParseJSON does on requests.
TEST(ResJSON, ReplacementsAndUnencodableValues) {
  {
    Call call("GET", "/x");
    call.req.params.emplace("x-request-project", "p9");
    Exchange ex(call.req, call.res);
    // With the project p9 taken from the query, "__project_id__ u+0027" goes out as "p9 '". The
    // members are given as b, a and leave as a, b, because a map is written in key order.
    ResSuccess(ex, Value(Map{{"b", Value("__project_id__ u+0027")}, {"a", Value(std::int64_t{1})}}));
    EXPECT_EQ(call.res.status, 200);
    EXPECT_EQ(call.res.body, R"({"a":1,"b":"p9 '"})");
  }
  {
    Call call("POST", "/x");
    Exchange ex(call.req, call.res);
    ResSuccess(ex, Value(List{Value("__project_id__")}));
    EXPECT_EQ(call.res.body, R"(["__project_id__"])");  // only GET puts the project back
  }
  {
    Call call("POST", "/x");
    Exchange ex(call.req, call.res);
    // JSON has no form for NaN, so the reply turns into a 500 with an empty body rather than a
    // partial document.
    ResSuccess(ex, Value(List{Value(std::numeric_limits<double>::quiet_NaN())}));
    EXPECT_EQ(call.res.status, 500);
    EXPECT_EQ(call.res.body, "");
  }
}

// The sources are added from the weakest to the strongest on one request. The query parameter is
// still there when the header is set, so the last check shows that the header wins.
TEST(GetProjectName, HeaderThenQueryThenDefault) {
  Call call("GET", "/x");
  {
    Exchange ex(call.req, call.res);
    EXPECT_EQ(GetProjectName(ex), "default");
  }
  call.req.params.emplace("x-request-project", "from-query");
  {
    Exchange ex(call.req, call.res);
    EXPECT_EQ(GetProjectName(ex), "from-query");
  }
  // The different case is deliberate: header names are matched without regard to case.
  call.req.set_header("X-REQUEST-PROJECT", "from-header");
  Exchange ex(call.req, call.res);
  EXPECT_EQ(GetProjectName(ex), "from-header");
}

TEST(ListenAddress, Forms) {
  struct Case {
    const char* text;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {":9000", true, "", 9000},          {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:8080", true, "::1", 8080},  {"9000", false, "", 0},
      {":http", false, "", 0},            {"h:70000", false, "", 0},
      {":", true, "", 0},                 {"127.0.0.1:", true, "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> a = ParseListenAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(Swagger, FilesByTheEndOfThePath) {
  struct Case {
    const char* path;
    const char* name;  // null: none
    const char* type;
  };
  // The bundle and its ".js.map" both appear because one name begins with the other, yet each path
  // must find its own file and content type. A path that ends in no known name finds nothing.
  const Case cases[] = {
      {"/sqlFeed/swagger/index.html", "index.html", "text/html; charset=utf-8"},
      {"/sqlFeed/swagger/doc.json", "doc.json", "application/json; charset=utf-8"},
      {"/sqlFeed/swagger/swagger-ui.css", "swagger-ui.css", "text/css; charset=utf-8"},
      {"/sqlFeed/swagger/swagger-ui-bundle.js", "swagger-ui-bundle.js", "application/javascript"},
      {"/sqlFeed/swagger/swagger-ui-bundle.js.map", "swagger-ui-bundle.js.map", "application/json; charset=utf-8"},
      {"/sqlFeed/swagger/favicon-32x32.png", "favicon-32x32.png", "image/png"},
      {"/sqlFeed/swagger/oauth2-redirect.html", "oauth2-redirect.html", "text/html; charset=utf-8"},
      {"/sqlFeed/swagger/", nullptr, nullptr},
      {"/sqlFeed/swagger/secret.txt", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const SwaggerFile* f = FindSwaggerFile(c.path);
    if (c.name == nullptr) {
      EXPECT_EQ(f, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->content_type, c.type);
    EXPECT_FALSE(f->bytes.empty()) << c.path;
  }
  // A bare name works as well as a full path, since only the end of the path counts.
  const std::string_view page = FindSwaggerFile("index.html")->bytes;
  EXPECT_THAT(std::string(page), HasSubstr("<title>Swagger UI</title>"));
  // The address is relative, so the page loads the document from the directory it was served from
  // itself.
  EXPECT_THAT(std::string(FindSwaggerFile("swagger-initializer.js")->bytes), HasSubstr("url: \"doc.json\""));
  // The PNG arrives byte for byte.
  EXPECT_THAT(std::string(FindSwaggerFile("favicon-16x16.png")->bytes), StartsWith("\x89PNG\r\n"));
}

// The document, as a reader of Swagger 2.0 sees it.
TEST(Swagger, DocumentDescribesThePreview) {
  // Parsing throws on malformed JSON, which fails the test. Below, documents are compared as
  // parsed values, so spacing and the order of keys do not matter.
  const nlohmann::json doc = nlohmann::json::parse(SwaggerDoc());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["schemes"], nlohmann::json::array());
  EXPECT_EQ(doc["info"], (nlohmann::json{{"title", "数据库驱动"},
                                         {"description", "数据库驱动接口文档"},
                                         {"contact", nlohmann::json::object()},
                                         {"version", ""}}));
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["basePath"], "");
  ASSERT_EQ(doc["paths"].size(), 1u);
  // The sizes are checked so that an extra path, or another method on this path, fails the test
  // too.
  ASSERT_EQ(doc["paths"]["/sqlFeed/preview"].size(), 1u);
  const nlohmann::json& post = doc["paths"]["/sqlFeed/preview"]["post"];
  EXPECT_EQ(post["security"], nlohmann::json::parse(R"([{"ApiKeyAuth": []}])"));
  EXPECT_EQ(post["tags"], nlohmann::json::array({"数据库驱动"}));
  EXPECT_EQ(post["summary"], "预览数据库数据");
  EXPECT_EQ(post["parameters"], nlohmann::json::parse(R"([{"name": "setting", "in": "body", "required": true,
      "description": "数据库配置", "schema": {"$ref": "#/definitions/models.Settings"}}])"));
  // Builds the expected entry for one status; schema is the name of a definition, to which the
  // $ref prefix is added.
  const auto response = [](const char* description, const char* schema) {
    return nlohmann::json{{"description", description},
                          {"schema", {{"$ref", std::string("#/definitions/") + schema}}}};
  };
  EXPECT_EQ(post["responses"], (nlohmann::json{
                                   {"200", response("OK", "models.StatusResult")},
                                   {"400", response("{error:{code:0,message:数据错误}}", "models.ErrorResult")},
                                   {"401", response("{error:{code:0,message:未授权}}", "models.ErrorResult")},
                                   {"500", response("{error:{code:0,message:服务器错误}}", "models.ErrorResult")},
                               }));
  const nlohmann::json& defs = doc["definitions"];
  // The four are ErrorItem, ErrorResult, StatusResult and Settings, which the $ref values above
  // and below point to.
  EXPECT_EQ(defs.size(), 4u);
  for (const auto& [name, def] : defs.items()) EXPECT_EQ(def["type"], "object") << name;
  EXPECT_EQ(defs["models.ErrorItem"]["properties"], nlohmann::json::parse(R"({
      "code": {"type": "integer", "description": "错误码"},
      "message": {"type": "string", "description": "错误信息"}})"));
  EXPECT_EQ(defs["models.ErrorResult"]["properties"], nlohmann::json::parse(R"({
      "error": {"description": "错误项", "allOf": [{"$ref": "#/definitions/models.ErrorItem"}]}})"));
  // The raw string needs the delimiter j because the text itself contains a parenthesis followed
  // by a quote, which would end a plain R"( string early.
  EXPECT_EQ(defs["models.StatusResult"]["properties"], nlohmann::json::parse(R"j({
      "status": {"type": "string", "description": "状态(OK)"}})j"));
  // The expected properties are built up by type and then compared as a whole, so a setting that
  // is added, dropped or retyped in the document has to be changed here too.
  nlohmann::json settings = nlohmann::json::object();
  for (const char* text : {"dataSourceName", "dbName", "dbq", "driverName", "filepath", "ip", "logicalUid", "model",
                           "password", "serverName", "sql", "username"})
    settings[text] = {{"type", "string"}};
  for (const char* integer : {"interval", "maxIdleConns", "maxOpenConns", "port"}) settings[integer] = {{"type", "integer"}};
  settings["driver"] = {{"type", "string"}, {"description", "access"}};
  // An empty schema accepts a value of any type, unlike the typed settings above.
  settings["modelValue"] = nlohmann::json::object();
  settings["value"] = nlohmann::json::object();
  EXPECT_EQ(defs["models.Settings"]["properties"], settings);
  EXPECT_EQ(doc["securityDefinitions"], nlohmann::json::parse(R"({
      "ApiKeyAuth": {"type": "apiKey", "name": "Authorization", "in": "header"}})"));
}

}  // namespace
}  // namespace rowcast::preview

// A driver written against the SDK header alone: it must compile and link
// with `rowcast_api` only, with nothing of gRPC or the queue libraries.
#include <memory>

#include "sdk/api/driver.h"
#include "sdk/api/tcp_suggest.h"

namespace {

using namespace rowcast;

class EchoDriver final : public api::Driver {
 public:
  Status Start(const Context&, api::App&, std::string_view) override { return {}; }
  Status Stop(const Context&, api::App&) override { return {}; }
  Result<Value> Debug(const Context&, api::App&, std::string_view request) override {
    return Value(std::string(request));
  }
  Result<std::string> Schema(const Context&, api::App&) override { return std::string("{}"); }
  Result<Value> Run(const Context&, api::App&, const entity::Command&) override { return Value(); }
  Result<Value> BatchRun(const Context&, api::App&, const entity::BatchCommand&) override {
    return Fail(api::TcpClientErrSuggest(Error("read: connection reset by peer")).second);
  }
  Result<Value> WriteTag(const Context&, api::App&, const entity::Command&) override { return Value(); }
  Result<Value> HttpProxy(const Context&, api::App&, const std::string&, const api::Headers&,
                          std::string_view) override {
    return Value();
  }
};

}  // namespace

int main() {
  std::shared_ptr<api::Driver> driver = std::make_shared<EchoDriver>();
  return driver ? 0 : 1;
}

#include "preview_test_support.h"

#include <stdexcept>

namespace rowcast::preview::testing {

RunningPreview::RunningPreview(std::string api_key, int threads)
    : RunningPreview(PreviewOptions{"127.0.0.1:0", std::move(api_key), {}, threads}) {}

RunningPreview::RunningPreview(PreviewOptions options) : server_(std::move(options)) {
  Result<int> port = server_.Bind();
  if (!port) throw std::runtime_error(port.error().text());
  port_ = *port;
  // The thread captures this, so the object must stay at one address while it serves.
  thread_ = std::thread([this] { (void)server_.Serve(); });
}

RunningPreview::~RunningPreview() {
  // Stop comes first because join waits for Serve to return; destroying a thread that is still
  // joinable would end the process.
  server_.Stop();
  thread_.join();
}

std::string RunningPreview::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

httplib::Result RunningPreview::Post(const std::string& body,
                                     const std::optional<std::string>& authorization) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  if (authorization) headers.emplace("Authorization", *authorization);
  httplib::Result res = client.Post("/sqlFeed/preview", headers, body, "application/json");
  // An HTTP error status still counts as a reply and is returned; this throws only when the
  // exchange itself failed.
  if (!res) throw std::runtime_error("no reply from the preview service: " + httplib::to_string(res.error()));
  return res;
}

httplib::Result RunningPreview::Get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  httplib::Result res = client.Get(path);
  if (!res) throw std::runtime_error("no reply from the preview service: " + httplib::to_string(res.error()));
  return res;
}

}  // namespace rowcast::preview::testing

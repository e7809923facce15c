/*
 * Serves the embedded Swagger files by matching the end of a request path against their names. The
 * file table is built once from the embedded data, with a content type worked out from each name.
 * Lookups return pointers into that table, which stay valid because it never changes after it is
 * built.
 */
#include "sqldriver/preview/swagger.h"

#include <string>
#include <vector>

namespace rowcast::preview {
namespace {

std::string_view ContentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript";
  // Source maps are JSON too: "swagger-ui.css.map" ends in ".map", so the ".css" test above does
  // not catch it.
  if (name.ends_with(".json") || name.ends_with(".map")) return "application/json; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

std::vector<SwaggerFile> MakeFiles() {
  std::vector<SwaggerFile> files;
  // Only views are copied; the bytes stay in the embedded data.
  for (const detail::EmbeddedFile& f : detail::EmbeddedSwaggerFiles())
    files.push_back({f.name, ContentTypeOf(f.name), f.bytes});
  return files;
}

}  // namespace

std::span<const SwaggerFile> SwaggerFiles() {
  static const std::vector<SwaggerFile> files = MakeFiles();
  return files;
}

// Matching the suffix makes the route's prefix irrelevant: "/sqlFeed/swagger/doc.json" finds
// "doc.json". An empty path matches no named file.
const SwaggerFile* FindSwaggerFile(std::string_view path) {
  const SwaggerFile* found = nullptr;
  for (const SwaggerFile& f : SwaggerFiles()) {
    // Should one name ever end another, the longer (more specific) one wins.
    if (path.ends_with(f.name) && (found == nullptr || f.name.size() > found->name.size())) found = &f;
  }
  return found;
}

std::string_view SwaggerDoc() {
  const SwaggerFile* doc = FindSwaggerFile("doc.json");
  return doc != nullptr ? doc->bytes : std::string_view();
}

void ServeSwagger(Exchange& ex) {
  const SwaggerFile* file = FindSwaggerFile(ex.path());
  if (file == nullptr) {
    ex.Reply(404, "text/plain; charset=utf-8", "Not Found");
    return;
  }
  ex.Reply(200, file->content_type, std::string(file->bytes));
}

}  // namespace rowcast::preview

// swagger: the Swagger UI and the service's Swagger 2.0 document, both
// embedded into the binary when it is built, so a deployed binary needs no
// files beside it and nothing is fetched at run time.
//
// The UI is swagger-ui-dist at the version pinned in assets/swagger-ui; its
// page "index.html" (titled "Swagger UI") starts the UI on "doc.json", the
// document of src/sqldriver/preview/doc.json, from the same folder.
//
// Thread-safety: everything here is read-only data.
#pragma once

#include <span>
#include <string_view>

#include "sqldriver/preview/http_reply.h"

namespace rowcast::preview {

struct SwaggerFile {
  std::string_view name;          // "index.html", "doc.json", "swagger-ui.css", ...
  std::string_view content_type;
  std::string_view bytes;
};

// Every embedded file.
std::span<const SwaggerFile> SwaggerFiles();

// The embedded file whose name `path` ends with, or nullptr.
const SwaggerFile* FindSwaggerFile(std::string_view path);

// The Swagger document ("doc.json").
std::string_view SwaggerDoc();

// The handler of GET <prefix>/*: the file the path names with its content
// type, else status 404 with the text "Not Found".
void ServeSwagger(Exchange& ex);

namespace detail {
// An embedded file as the build lays it down (generated source).
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
std::span<const EmbeddedFile> EmbeddedSwaggerFiles();
}  // namespace detail

}  // namespace rowcast::preview

// The instance configuration of a Start: the document is decoded and
// resolved (sources::ResolveConfig: id columns, intervals, data sources), and every
// table's and device's data source is turned into its pool key and the
// masked texts the driver logs. The same bytes are read as the connection
// test's Settings document (sources::DataSourceInfoOf on unresolved settings).
#include <string_view>

#include "fuzz_support.h"
#include "sqldriver/models/masking.h"
#include "sqldriver/models/models.h"
#include "sqldriver/models/text_form.h"
#include "sqldriver/sources/kinds.h"
#include "sqldriver/sources/resolve.h"

namespace models = rowcast::models;
namespace sources = rowcast::sources;

namespace {

void UseSource(const models::DeviceConfig& config) {
  const models::ResolvedSource source = sources::SourceOf(config);
  (void)source.Key();
  (void)source.MaskedKey();
}

void ResolveConfig(std::string_view document) {
  rowcast::Result<models::Config> config = models::DecodeConfig(document);
  if (!config) return;
  if (!sources::ResolveConfig(*config)) return;
  for (const models::Table& table : config->Tables) {
    UseSource(table.DeviceConfig);
    for (const models::Device& device : table.Devices) UseSource(*device.DeviceConfig);
  }
  (void)models::FormatTables(config->Tables);
}

void ResolveSettings(std::string_view document) {
  rowcast::Result<models::Settings> settings = models::DecodeSettings(document);
  if (!settings) return;
  const sources::DataSourceInfo info = sources::DataSourceInfoOf(*settings);
  (void)models::MaskDsnText(info.dataSourceName);
  (void)sources::Resolve(*settings).MaskedKey();
  (void)models::FormatSettings(*settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document = rowcast::fuzz::Text(data, size);
  (void)models::MaskDocument(document);
  ResolveConfig(document);
  ResolveSettings(document);
  return 0;
}

// packaging/config.yaml, the settings file the package installs: it loads,
// it holds every key the service reads and nothing else, each with a
// comment, and its values are those of a production host.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/host/settings.h"
#include "sqldriver/preview/preview.h"

namespace rowcast::host {
namespace {

const std::string kDir = std::string(ROWCAST_SOURCE_DIR) + "/packaging";

settings::Keys DriverKeys(preview::PreviewOptions& driver) {
  return [&driver](const settings::KeyVisit& key) { preview::DescribeKeys(driver, key); };
}

// The keys the service knows, as the README's settings table names them.
std::set<std::string> KnownKeys() {
  preview::PreviewOptions driver;
  std::istringstream table(SettingsMarkdown(DriverKeys(driver)));
  std::set<std::string> keys;
  for (std::string row; std::getline(table, row);) {
    if (!row.starts_with("| `")) continue;
    keys.insert(row.substr(3, row.find('`', 3) - 3));
  }
  return keys;
}

// The dotted paths of the file's leaves (a list counts as one value).
void Leaves(const YAML::Node& node, const std::string& path, std::set<std::string>& out) {
  if (!node.IsMap()) {
    out.insert(path);
    return;
  }
  for (const auto& entry : node)
    Leaves(entry.second, path.empty() ? entry.first.as<std::string>() : path + "." + entry.first.as<std::string>(),
           out);
}

std::vector<std::string> FileLines() {
  std::ifstream in(kDir + "/config.yaml");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trimmed(const std::string& line) {
  const std::size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? "" : line.substr(start);
}

TEST(ProductionSettingsTest, LoadsWithProductionValues) {
  Options options;
  options.config = kDir;
  options.serviceId = "plant-1";
  preview::PreviewOptions driver;
  auto config = LoadSettings(options, DriverKeys(driver));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->Log.Level, 3u);
  EXPECT_EQ(config->Log.Format, "json");
  EXPECT_FALSE(config->Pprof.Enable);
  EXPECT_TRUE(config->Metrics.Address.starts_with("127.0.0.1:")) << config->Metrics.Address;
  EXPECT_TRUE(driver.address.starts_with("127.0.0.1:")) << driver.address;
  // No secret ships: the operator sets each.
  EXPECT_EQ(config->MQ.MQTT.Password, "");
  EXPECT_EQ(config->MQ.Rabbit.Password, "");
  EXPECT_EQ(driver.apiKey, "");
}

TEST(ProductionSettingsTest, HoldsEveryKnownKeyAndNothingElse) {
  std::set<std::string> in_file;
  Leaves(YAML::LoadFile(kDir + "/config.yaml"), "", in_file);
  const std::set<std::string> known = KnownKeys();
  ASSERT_GT(known.size(), 50u);
  for (const std::string& key : known) EXPECT_TRUE(in_file.contains(key)) << "missing from config.yaml: " << key;
  for (const std::string& key : in_file) EXPECT_TRUE(known.contains(key)) << "unknown to the service: " << key;
}

TEST(ProductionSettingsTest, EveryValueHasACommentAbove) {
  const std::vector<std::string> lines = FileLines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trimmed(lines[i]);
    const std::size_t colon = line.find(':');
    if (line.empty() || line.starts_with("#") || line.starts_with("- ") || colon == std::string::npos) continue;
    const bool has_value = !Trimmed(line.substr(colon + 1)).empty();
    const bool has_list = i + 1 < lines.size() && Trimmed(lines[i + 1]).starts_with("- ");
    if (!has_value && !has_list) continue;  // a section
    EXPECT_TRUE(i > 0 && Trimmed(lines[i - 1]).starts_with("#")) << "no comment above line " << i + 1 << ": " << line;
  }
}

}  // namespace
}  // namespace rowcast::host

// The database kinds, the back ends they open by name, and resolution of a
// decoded configuration into the data sources its tables and devices read.
#include "sqldriver/sources/kinds.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sqldriver/models/text_form.h"
#include "sqldriver/sources/resolve.h"

namespace rowcast::sources {
namespace {

using models::Config;
using models::DeviceConfig;
using models::Settings;

Config Decoded(std::string_view doc) {
  Result<Config> c = models::DecodeConfig(doc);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : Config{};
}

Settings Kind(std::string kind) {
  Settings s;
  s.DriverName = std::move(kind);
  s.Username = "sa";
  s.Password = "pw";
  s.Ip = "10.0.0.5";
  s.Port = 1433;
  s.DbName = "plant";
  return s;
}

struct DsnCase {
  Settings settings;
  std::string backend;
  std::string dsn;
};

TEST(DataSourceInfoOf, BuildsEachKindsName) {
  Settings sqlserver = Kind("sqlserver");
  sqlserver.Password = "";
  Settings oracle = Kind("oci8");
  oracle.Username = "a/b";
  oracle.Password = "p@s s;é";
  oracle.ServerName = "orcl";
  Settings sqlite = Kind("sqlite3");
  Settings sqlite_file = Kind("sqlite3");
  sqlite_file.Filepath = "/data/plant.db";
  Settings access = Kind("access");
  access.Driver = "MDBTools";
  access.Dbq = "/x.mdb";
  const DsnCase cases[] = {
      {Kind("mysql"), "mysql", "sa:pw@tcp(10.0.0.5:1433)/plant?charset=utf8"},
      {sqlserver, "mssql", "server=10.0.0.5;port=1433;user id=sa;password=;database=plant;encrypt=disable"},
      {Kind("postgres"), "postgres", "host=10.0.0.5 port=1433 user=sa password=pw dbname=plant sslmode=disable"},
      {oracle, "oracle", "oracle://a%2Fb:p@s%20s%3B%C3%A9@10.0.0.5:1433/orcl"},
      {sqlite, "sqlite3", ""},
      {sqlite_file, "sqlite3", "/data/plant.db"},
      {access, "odbc", "DRIVER={MDBTools};DBQ=/x.mdb;UID=sa;PWD=pw;"},
      {Kind("MySQL"), "", ""},
      {Kind("db2"), "", ""},
      {Kind(""), "", ""},
  };
  for (const DsnCase& c : cases) {
    DataSourceInfo info = DataSourceInfoOf(c.settings);
    EXPECT_EQ(info.driverName, c.backend) << c.settings.DriverName;
    EXPECT_EQ(info.dataSourceName, c.dsn) << c.settings.DriverName;
  }
}

TEST(Resolve, MasksExactlyTheSecretOfEachKind) {
  Settings oracle = Kind("oci8");
  oracle.Password = "p@s s";
  oracle.ServerName = "orcl";
  Settings sqlite = Kind("sqlite3");
  sqlite.Filepath = "/data/pw.db";
  Settings access = Kind("access");
  access.Driver = "MDBTools";
  const std::pair<Settings, std::string> cases[] = {
      {Kind("mysql"), "sa:******@tcp(10.0.0.5:1433)/plant?charset=utf8"},
      {Kind("sqlserver"), "server=10.0.0.5;port=1433;user id=sa;password=******;database=plant;encrypt=disable"},
      {Kind("postgres"), "host=10.0.0.5 port=1433 user=sa password=****** dbname=plant sslmode=disable"},
      {oracle, "oracle://sa:%2A%2A%2A%2A%2A%2A@10.0.0.5:1433/orcl"},
      {sqlite, "/data/pw.db"},
      {access, "DRIVER={MDBTools};DBQ=;UID=sa;PWD=******;"},
      {Kind("db2"), ""},
  };
  for (const auto& [settings, masked] : cases) {
    const models::ResolvedSource source = Resolve(settings);
    EXPECT_EQ(source.maskedDsn, masked) << settings.DriverName;
    EXPECT_EQ(!source.kind.empty(), !masked.empty()) << settings.DriverName;
    if (!source.kind.empty()) {
      EXPECT_EQ(source.kind, settings.DriverName);
    }
  }
}

TEST(Resolve, ConnectsFromFieldsOnlyWhenTheNameWasAssembled) {
  Settings awkward = Kind("postgres");
  awkward.Password = "p;@/:) \"x'";
  const models::ResolvedSource resolved = Resolve(awkward);
  EXPECT_EQ(resolved.source.backend, "postgres");
  ASSERT_TRUE(resolved.source.fields.has_value());
  EXPECT_EQ(resolved.source.fields->password, awkward.Password);
  EXPECT_EQ(resolved.maskedDsn, "host=10.0.0.5 port=1433 user=sa password=****** dbname=plant sslmode=disable");
  EXPECT_EQ(resolved.Key(), "postgreshost=10.0.0.5 port=1433 user=sa password=p;@/:) \"x' dbname=plant sslmode=disable");
  EXPECT_EQ(resolved.MaskedKey(), "postgres" + resolved.maskedDsn);

  DeviceConfig typed;
  typed.Settings.DriverName = "mysql";
  typed.Settings.DataSourceName = "u:secret@tcp(h:1)/d";
  const models::ResolvedSource as_typed = SourceOf(typed);
  EXPECT_EQ(as_typed.source.backend, "mysql");
  EXPECT_FALSE(as_typed.source.fields.has_value());
  EXPECT_EQ(as_typed.maskedDsn, "u:******@tcp(h:1)/d");
}

TEST(Open, FindsTheBackEndOfAKindByItsName) {
  for (std::string name : {"db2", "", "MySQL", "sqlserver"}) {
    Result<std::shared_ptr<sql::Pool>> pool = Open(sql::DataSource{name, "x", std::nullopt});
    ASSERT_FALSE(pool) << name;
    EXPECT_EQ(pool.error().text(), fmt::format("sql: unknown driver \"{}\" (forgotten import?)", name));
  }
  EXPECT_EQ(Backends(), (std::vector<std::string>{"mssql", "mysql", "odbc", "oracle", "postgres", "sqlite3"}));
  // A name of the back end's own syntax reaches the back end.
  Result<std::shared_ptr<sql::Pool>> refused = Open(sql::DataSource{"mysql", "no slash", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid DSN: missing the slash separating the database name");
}

// The back-end name and data-source name that a table or device reads from.
sql::DataSource SourceNamed(const DeviceConfig& config) { return SourceOf(config).source; }

TEST(ResolveConfig, ResolvesTablesAndDevices) {
  Config c = Decoded(R"({"device":{"settings":{"driverName":"mysql","username":"u","password":"p","ip":"h",
      "port":1,"dbName":"d","interval":7,"logicalUid":"uid"}},
    "tables":[
     {"id":"bare","device":{"settings":{"driverName":"sqlserver","dataSourceName":"typed","interval":0}}},
     {"id":"inherit","device":{"settings":{"driverName":"db2","dataSourceName":"typed"}},
      "devices":[{"id":"a"},{"id":"b","device":{"settings":{"driverName":"postgres","ip":"pg","port":5432,
        "username":"x","password":"y","dbName":"z"}}},{"id":"c","device":{"settings":{"driverName":"nope"}}}]},
     {"id":"own","device":{"settings":{"driverName":"sqlite3","filepath":"/f.db","interval":-3,"logicalUid":"dev"}},
      "devices":[{"id":"e","table":"other"}]}]})");
  ASSERT_TRUE(ResolveConfig(c).has_value());
  const DeviceConfig& bare = c.Tables[0].DeviceConfig;
  EXPECT_FALSE(bare.Source.has_value());
  EXPECT_EQ(SourceNamed(bare).backend, "sqlserver");
  EXPECT_EQ(SourceNamed(bare).dsn, "typed");
  EXPECT_FALSE(SourceNamed(bare).fields.has_value());
  EXPECT_EQ(bare.Settings.Interval, 0);
  EXPECT_EQ(bare.Settings.LogicalUid, "");

  const models::Table& inherit = c.Tables[1];
  const DeviceConfig& t = inherit.DeviceConfig;
  ASSERT_TRUE(t.Source.has_value());
  EXPECT_EQ(t.Source->source.backend, "mysql");
  EXPECT_EQ(t.Source->source.dsn, "u:p@tcp(h:1)/d?charset=utf8");
  EXPECT_EQ(t.Source->maskedDsn, "u:******@tcp(h:1)/d?charset=utf8");
  ASSERT_TRUE(t.Source->source.fields.has_value());
  EXPECT_EQ(t.Source->source.fields->host, "h");
  EXPECT_EQ(t.Source->source.fields->password, "p");
  // The settings stay as configured.
  EXPECT_EQ(t.Settings.DriverName, "db2");
  EXPECT_EQ(t.Settings.DataSourceName, "typed");
  EXPECT_EQ(t.Settings.Interval, 7);
  EXPECT_EQ(t.Settings.LogicalUid, "uid");
  EXPECT_EQ(inherit.Devices[0].Table, "inherit");
  EXPECT_EQ(SourceNamed(*inherit.Devices[0].DeviceConfig).backend, "");
  const DeviceConfig& b = *inherit.Devices[1].DeviceConfig;
  EXPECT_EQ(SourceNamed(b).backend, "postgres");
  EXPECT_EQ(SourceNamed(b).dsn, "host=pg port=5432 user=x password=y dbname=z sslmode=disable");
  EXPECT_EQ(b.Settings.Interval, 5);  // never the table's
  const DeviceConfig& unknown = *inherit.Devices[2].DeviceConfig;
  EXPECT_EQ(SourceNamed(unknown).backend, "");
  EXPECT_EQ(SourceNamed(unknown).dsn, "");
  EXPECT_EQ(unknown.Settings.Interval, 5);

  const models::Table& own = c.Tables[2];
  EXPECT_EQ(SourceNamed(own.DeviceConfig).backend, "sqlite3");
  EXPECT_EQ(SourceNamed(own.DeviceConfig).dsn, "/f.db");
  EXPECT_EQ(own.DeviceConfig.Settings.Interval, -3);
  EXPECT_EQ(own.DeviceConfig.Settings.LogicalUid, "dev");
  EXPECT_EQ(own.Devices[0].Table, "own");
}

TEST(ResolveConfig, DefaultsWithoutInstanceSettings) {
  Config c = Decoded(R"({"tables":[{"id":"t","device":{"settings":{"driverName":"postgres"}},
      "devices":[{"id":"a","device":{"settings":{"driverName":"mysql"}}}]}, {"id":"u","devices":[{"id":"x"}]}]})");
  ASSERT_TRUE(ResolveConfig(c).has_value());
  EXPECT_EQ(c.Tables[0].DeviceConfig.Settings.LogicalUid, "deviceId");
  EXPECT_EQ(c.Tables[0].DeviceConfig.Settings.Interval, 5);
  // No kind anywhere: both names empty.
  EXPECT_EQ(SourceNamed(c.Tables[1].DeviceConfig).backend, "");
  EXPECT_EQ(SourceNamed(c.Tables[1].DeviceConfig).dsn, "");
}

TEST(ResolveConfig, DeviceIntervalIsFiveEvenWhenTheTableHasTen) {
  Config c = Decoded(R"({"tables":[{"id":"t","device":{"settings":{"driverName":"mysql","interval":10}},
      "devices":[{"id":"a","device":{"settings":{"driverName":"mysql"}}}]}]})");
  ASSERT_TRUE(ResolveConfig(c).has_value());
  EXPECT_EQ(c.Tables[0].DeviceConfig.Settings.Interval, 10);
  EXPECT_EQ(c.Tables[0].Devices[0].DeviceConfig->Settings.Interval, 5);
}

TEST(ResolveConfig, TablesTextShowsTheSourceAsResolved) {
  Config c = Decoded(R"({"tables":[{"id":"t","device":{"settings":{"driverName":"sqlserver","ip":"h","port":1,
      "username":"u","password":"s3cret","dbName":"d"}},"devices":[{"id":"a","device":{"settings":{
      "driverName":"db2","dataSourceName":"u:s3cret@tcp(h:1)/d"}}}]},
      {"id":"bare","device":{"settings":{"driverName":"mysql","dataSourceName":"u:s3cret@tcp(h:1)/d"}}}]})");
  ASSERT_TRUE(ResolveConfig(c).has_value());
  const std::string text = models::FormatTables(c.Tables);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("DriverName:mssql Username:u Password:****** Ip:h Port:1 DbName:d Filepath: ServerName: "
                      "LogicalUid:deviceId DataSourceName:server=h;port=1;user id=u;password=******;database=d;"
                      "encrypt=disable MaxOpenConns:"),
            std::string::npos)
      << text;
  // The device's unknown kind leaves it without a source; the bare table shows its own text, masked.
  EXPECT_NE(text.find("{Model: DriverName: Username: Password: Ip: Port:0 DbName: Filepath: ServerName: LogicalUid: "
                      "DataSourceName: MaxOpenConns:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("DriverName:mysql Username: Password: Ip: Port:0 DbName: Filepath: ServerName: LogicalUid: "
                      "DataSourceName:u:******@tcp(h:1)/d MaxOpenConns:"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace rowcast::sources

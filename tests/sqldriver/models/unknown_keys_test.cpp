#include "sqldriver/models/unknown_keys.h"

#include <gtest/gtest.h>

namespace rowcast::models {
namespace {

std::vector<std::string> Warnings(std::string_view document) {
  std::vector<std::string> lines;
  for (const UnknownKey& key : UnknownKeys(document)) lines.push_back(UnknownKeyWarning(key));
  return lines;
}

TEST(UnknownKeysTest, NamesEachMisspeltKeyOnceWithTheNearestKnownOne) {
  struct {
    const char* name;
    const char* document;
    std::vector<std::string> warnings;
  } cases[] = {
      {"every key known, in any letter case, the host's too",
       R"({"id":"i","DEBUG":true,"groupId":"g","device":{"settings":{"SQL":"select 1","logicalUid":"id"}},
           "tables":[{"id":"t","devices":[{"id":"d","device":{"settings":{"interval":5}}}],
                      "device":{"tags":[{"id":"x","columnName":"c","tagValue":{"minValue":1},
                                         "range":{"conditions":[{"mode":"m"}]}}],
                                "commands":[{"id":"c","params":{"anything":1},"ops":[{"param":"p"}]}]}}]})",
       {}},
      {"a history table's block, read whole by its own reader",
       R"({"device":{"settings":{"Incremental":{"columns":["id"]}}},
           "tables":[{"id":"t","device":{"settings":{"incremental":{"columns":["ts"],"colums":1}}}}]})",
       {}},
      {"a misspelt sql key",
       R"({"device":{"settings":{"sqll":"select 1"}}})",
       {"实例配置未知键,已忽略: device.settings.sqll; did you mean device.settings.sql?"}},
      {"one line for the same key in every table, at its first place",
       R"({"tables":[{"id":"a","device":{"settings":{"logicalUld":"id"}}},
                     {"id":"b","device":{"settings":{"logicalUld":"id"}}}]})",
       {"实例配置未知键,已忽略: tables[0].device.settings.logicalUld; did you mean "
        "tables[0].device.settings.logicalUid?"}},
      {"deep in a tag, and nothing near",
       R"({"tables":[{"device":{"tags":[{"id":"x","colunmName":"c","range":{"methd":"m"}}]}}],"zzzzzzzz":1})",
       {"实例配置未知键,已忽略: tables[0].device.tags[0].colunmName; did you mean tables[0].device.tags[0].columnName?",
        "实例配置未知键,已忽略: tables[0].device.tags[0].range.methd; did you mean tables[0].device.tags[0].range.method?",
        "实例配置未知键,已忽略: zzzzzzzz"}},
      {"the keys of one object in their sorted order",
       R"({"zzzzzzzz":1,"device":{"settings":{"sqll":"select 1"}}})",
       {"实例配置未知键,已忽略: device.settings.sqll; did you mean device.settings.sql?",
        "实例配置未知键,已忽略: zzzzzzzz"}},
      {"a repeated key counts by its last value",
       R"({"device":{"settings":{"sqll":"select 1"}},"device":{"settings":{"sql":"select 1"}}})", {}},
      {"a repeated key counts by its last value, also when that one is wrong",
       R"({"device":{"settings":{"sql":"select 1"}},"device":{"settings":{"sqll":"select 1"}}})",
       {"实例配置未知键,已忽略: device.settings.sqll; did you mean device.settings.sql?"}},
      {"a key that every device repeats, once; free-form and unknown values not looked into",
       R"({"tables":[{"devices":[{"id":"a","idd":1},{"id":"b","idd":{"x":1}},{"id":"c","idd":[{"y":2}]}],
                      "device":{"commands":[{"params":{"zzzzzzzz":{"sqll":1}}}]}}],"qqqq":{"sqll":1}})",
       {"实例配置未知键,已忽略: qqqq",
        "实例配置未知键,已忽略: tables[0].devices[0].idd; did you mean tables[0].devices[0].id?"}},
      {"no object: nothing to say", "[1,2]", {}},
      {"no JSON: nothing to say", "{\"tables\":", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Warnings(c.document), c.warnings) << c.name;
}

}  // namespace
}  // namespace rowcast::models

// DeviceIndex against its definition: comparing the id with every device.
#include "sqldriver/services/jobs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rowcast::services {
namespace {

models::Device MakeDevice(std::string id, bool own_database = false) {
  models::Device d;
  d.Id = std::move(id);
  if (own_database) d.DeviceConfig.Mutable().Settings.DriverName = "postgres";
  return d;
}

// The devices the row with `id` concerns, by walking the whole list.
std::vector<std::size_t> Walk(const std::vector<models::Device>& devices, const std::string& id) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (HasOwnDatabase(devices[i]) || devices[i].Id == id) out.push_back(i);
  return out;
}

TEST(DeviceIndex, FindsWhatAWalkOfTheListFinds) {
  struct Case {
    const char* name;
    std::vector<models::Device> devices;
  };
  std::vector<models::Device> crowded;  // enough ids for their slots to collide
  for (int i = 0; i < 300; ++i) {
    crowded.push_back(MakeDevice("d" + std::to_string(i % 170), i % 37 == 5));
  }
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {MakeDevice("a")}},
      {"repeated ids in list order", {MakeDevice("a"), MakeDevice("b"), MakeDevice("a"), MakeDevice("a")}},
      {"own databases among them", {MakeDevice("a", true), MakeDevice("a"), MakeDevice("c", true), MakeDevice("b")}},
      {"only own databases", {MakeDevice("a", true), MakeDevice("b", true)}},
      {"crowded", crowded},
  };
  for (const Case& c : cases) {
    const DeviceIndex index(c.devices);
    std::vector<std::size_t> found{99};  // Collect clears what was there
    for (const std::string id : {"a", "b", "c", "", "d3", "d169", "d170", "absent"}) {
      index.Collect(id, found);
      EXPECT_EQ(found, Walk(c.devices, id)) << c.name << ", id " << id;
    }
  }
}

}  // namespace
}  // namespace rowcast::services

// Backend: the row by which a back end of MQ joins the table NewMQ chooses
// from (mq.cpp).
//
// Each back end's folder holds its settings record (config.h), its keys and
// this row (keys.cpp) and the queue itself (queue.h). Adding a back end is
// its folder, its row in kBackends (mq.cpp), its record's member of Config
// (mq.h) and its folder's name in this folder's CMakeLists.txt.
#pragma once

#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {

struct Backend {
  // The mq.type value that names the back end, lower case; matched without
  // regard to case.
  std::string_view type;
  // What its topic texts join the parts with (the table of mq.h).
  char separator;
  // Connects to the broker of the back end's own record in `config`, with
  // config.Buffer already checked.
  Result<Queue> (*make)(const Config& config);
  // Its settings keys (mq.<section>.*), filling its own record in `config`.
  void (*keys)(Config& config, const settings::KeyVisit& key);
};

}  // namespace rowcast::mq

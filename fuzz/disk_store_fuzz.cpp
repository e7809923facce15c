// The store on disk: the input is the segment file of a store left by an
// earlier process (after a crash, a power loss or damage on disk), opened
// without a head file, then again with the input's first 20 bytes as the
// head. Opening and draining it
// must never read out of bounds or crash; every message handed out is one
// whole record, and appends after it come out after the rest, intact.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sdk/mq/disk_store.h"

namespace {

namespace fs = std::filesystem;
using rowcast::fuzz::Check;
using rowcast::mq::DiskStore;
namespace store_format = rowcast::mq::store_format;

void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void DrainAndAppend(const fs::path& dir, std::string_view segment, std::string_view head) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  Write(dir / "00000000000000000001.seg", segment);
  if (!head.empty()) Write(dir / "head", head);
  auto store = DiskStore::Open({.dir = dir.string()});
  if (!store) return;
  std::uint64_t handed = 0;
  while (auto m = (*store)->Peek()) {
    (*store)->Release(*m);
    Check(++handed <= (*store)->opened().messages + 1, "more messages than opening counted");
  }
  const std::string_view parts[] = {"data", "t"};
  if ((*store)->Append(parts, "after")) {
    auto m = (*store)->Peek();
    Check(m && m->payload == "after" && m->parts.size() == 2, "an append after damage comes out intact");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = rowcast::fuzz::Text(data, size);
  // The parsers alone, on the raw bytes.
  const auto parsed = store_format::ParseRecord({data, size});
  if (parsed.outcome == store_format::Parse::kRecord) {
    Check(parsed.size <= size, "a record within its bytes");
    (void)store_format::DecodeRecord({data, parsed.size});
  }
  (void)store_format::DecodeHead({data, std::min<std::size_t>(size, 20)});

  static const fs::path dir = fs::temp_directory_path() / ("disk_store_fuzz." + std::to_string(getpid()));
  DrainAndAppend(dir, input, {});
  DrainAndAppend(dir, input, input.substr(0, std::min<std::size_t>(size, 20)));
  return 0;
}

#include "sdk/logger/output.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "sdk/logger/background_output.h"
#include "sdk/logger/rotating_file.h"

namespace rowcast::logger {

Status FdOutput::Write(std::string_view record) {
  // One write(2) in the normal case; a short write (pipe full, signal) is
  // completed by further writes while the caller is still the only writer.
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    record.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status Output::WriteRecords(std::string_view records, std::span<const std::size_t>) { return Write(records); }

std::size_t Output::WriteRecordsCountingDrops(std::string_view records, std::span<const std::size_t> ends) {
  return WriteRecords(records, ends) ? 0 : ends.size();
}

std::shared_ptr<Output> NewOutput(const Config& config) {
  std::shared_ptr<Output> sink;
  if (config.Output == "file" && !config.OutputFile.empty())
    sink = std::make_shared<RotatingFile>(RotatingFile::OptionsFrom(config));
  else if (config.Output == "stderr") sink = std::make_shared<FdOutput>(STDERR_FILENO);
  else sink = std::make_shared<FdOutput>(STDOUT_FILENO);
  return std::make_shared<BackgroundOutput>(std::move(sink));
}

}  // namespace rowcast::logger

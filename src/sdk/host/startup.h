// Process start-up of the host: the steps the entry point takes before it
// hands a driver to the host, and the plain process log line used before
// the structured logger exists.
#pragma once

#include <memory>
#include <string>

#include "sdk/api/driver.h"
#include "sdk/host/settings.h"

namespace rowcast::host {

// Checks the identity settings of `config`, completes its log settings,
// initialises the logger from them and builds the host, running with
// `config`, with its queue. With `options.instance` the host runs
// without the platform, configured from that file; with `options.once` as
// well it makes a dry run: its queue writes each message to standard output
// instead of a broker (mq/stdout.h), and log lines meant for standard output
// go to standard error. A bad start ends the process with status 1 and the
// reason on standard error. REQUIRES: BlockHostSignals ran first.
std::unique_ptr<api::App> NewApp(const Options& options, Config config);

// The settings check (--check): goes through `settings` as LoadSettings
// gave them (the load's error, unknown keys, the identity, the queue type)
// and, with options.instance, that file as `driver` reads it (Driver::Check),
// without connecting anywhere. Prints each problem on standard output, one
// line each, then "配置检查通过" or "配置检查未通过: <n>个问题", and returns
// the exit status: 0 when there was none, else 1.
int CheckSettings(const Options& options, const Result<Config>& settings, const api::Driver& driver);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
// started after it, so that Start can wait for them synchronously. Call
// first thing in main, before any thread exists.
void BlockHostSignals();

// Writes one line to standard error through the plain process logger: local
// "year/month/day hour:minute:second", a space, then `text`.
void PrintPlain(const std::string& text);

}  // namespace rowcast::host

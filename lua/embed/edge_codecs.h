// The record codecs of the edge-app host interface and the field
// connectors: publish options, exec options and results, SQL options and
// results.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lua/embed/codec.h"

namespace lua {

using StringMapOf = std::map<std::string, std::string>;
using DynamicRow = std::map<std::string, HostValue>;

struct MqttPublishOptions {
  std::optional<int64_t> qos;
  std::optional<bool> retain;
};

struct ExecLuaOptions {
  std::optional<StringMapOf> inputs;
  std::optional<HostValue> outputs;
};

struct ExecResult {
  std::string jobId;  // host-side only, never shown to scripts
  bool ok = false;
  std::string error;
  int64_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  int64_t durationMs = 0;
  bool timedOut = false;
  StringMapOf outputs;
};

struct SqlOptions {
  std::string adapter{};
  std::string url{};
  std::string connection{};
  std::string query{};
  bool create = false;
  std::optional<HostValue> bindings{};
};

struct SqlResult {
  bool ok = false;
  std::vector<std::string> columns;
  std::vector<DynamicRow> rows;
  int64_t executionMs = 0;
  std::string err;
};

Codec<MqttPublishOptions> MqttOptionsCodec();
Codec<ExecLuaOptions> ExecOptionsCodec();
Codec<ExecResult> ExecResultCodec();
Codec<SqlOptions> SqlOptionsCodec();
Codec<SqlResult> SqlResultCodec();

}  // namespace lua

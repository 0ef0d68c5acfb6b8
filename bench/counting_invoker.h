// A handler host for the connector benchmarks: it counts the events a
// connection delivers and does nothing else, so what is timed is the
// connection's own road to the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/connectors/common/invoker.h"

class CountingInvoker final : public connectors::Invoker {
 public:
  std::atomic<int64_t> calls{0};
  base::Result<lua::HostValue> Invoke(const base::Context&, const std::string&, const std::string&, std::string_view,
                                      const lua::HostMap*) override {
    ++calls;
    return lua::HostValue();
  }
};

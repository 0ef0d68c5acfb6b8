#pragma once

#include <functional>
#include <utility>

#include "base/context.h"

namespace trellanapp {

// A context that ends on the first interrupt (SIGINT, or SIGTERM). Call it
// before any other thread starts, so every thread inherits the blocked
// signals. The second member releases the notification: later interrupts end
// the process as usual.
std::pair<base::Context, std::function<void()>> SignalContext();

}  // namespace trellanapp

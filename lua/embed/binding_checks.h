// The checks NewEnvironment applies to each binding, shared with the
// overlay (overlay.h) so that both refuse the same bindings with the same
// texts. Internal to lua/embed.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/core/function.h"

namespace lua {

// A dotted name of identifier segments, none of them a reserved word.
bool ValidBindingName(std::string_view name);

// The error format with the quoted name ("duplicate binding {}").
base::Error RefuseBinding(std::string_view format, std::string_view name);

// The named types the bindings' descriptors mention that known lacks, into
// added; fails with "conflicting named type %q" as NamedTypes does.
base::Status CollectNamedTypes(const std::map<std::string, DescriptorPtr>& known,
                               std::map<std::string, DescriptorPtr>& added, std::span<const Binding* const> bindings);

}  // namespace lua

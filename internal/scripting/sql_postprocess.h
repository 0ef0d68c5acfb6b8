// SQL post-processing: a platform SQL call may carry a script that reshapes
// the query's result. The SQL handler writes the result as one JSON text,
// the script reads it with sql.getResponse and hands a new one back with
// sql.setResponse, and the handler takes the text last set.
//
// Use, per SQL call with a script:
//   SQLPostProcessDispatcher pp(pool->DispatcherRef(), json);
//   engine->ExecuteWithCustomDispatcher(ctx, script, {}, pp.Bindings());
//   std::string out = pp.ResponseJSON();
// sql.setResponse accepts any syntactically valid JSON value; anything else
// raises the catchable script error "invalid JSON" (kind invalidArgument)
// and leaves the text as it was.
//
// Thread rules: the bindings and ResponseJSON may be used from any thread;
// one mutex guards the text. The bindings keep the text alive on their own,
// so they may outlive this object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lua/core/function.h"

namespace scripting {

class Dispatcher;

class SQLPostProcessDispatcher {
 public:
  SQLPostProcessDispatcher(std::shared_ptr<const Dispatcher> dispatcher, std::string json);

  // sql.getResponse and sql.setResponse, made afresh on each call.
  std::vector<lua::Binding> Bindings() const;
  std::string ResponseJSON() const;
  const std::shared_ptr<const Dispatcher>& dispatcher() const { return dispatcher_; }

 private:
  struct Text {
    mutable std::mutex mu;
    std::string json;  // guarded by mu
  };
  std::shared_ptr<const Dispatcher> dispatcher_;  // carried along; its functions come from the shared list
  std::shared_ptr<Text> text_;
};

// True when text is one JSON value (surrounding white space allowed).
bool IsValidJSON(std::string_view text);

}  // namespace scripting

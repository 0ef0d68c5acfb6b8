// Function values and the other heap objects of an execution: closures,
// captured cells, host functions (a Binding), value lists.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lua/core/value.h"

namespace lua {

struct Proto;
struct NominalOperators;
class HostValue;
struct Descriptor;
struct ModuleRegistration;
struct Binding;

using ValueVec = std::vector<Value>;
using HostValues = std::vector<HostValue>;
using DescriptorPtr = std::shared_ptr<const Descriptor>;
// A host function over host values, with one argument or with many.
using HostCall = std::function<base::Result<HostValue>(const base::Context&, const HostValue&)>;
using HostCallMany = std::function<base::Result<HostValues>(const base::Context&, std::span<const HostValue>)>;
// Gives the source text of a module by name (the embedding layer defines
// the not-found error).
using ModuleLoadFunc = std::function<base::Result<std::string>(const base::Context&, std::string_view)>;

// The form of every library function: the execution and the arguments in,
// the results or an error out.
using NativeFunction = std::function<base::Result<ValueVec>(Execution&, std::span<const Value>)>;

// The road of a host function that is not native (made by the typed
// adapters of the embedding layer): converts, invokes and converts back.
class HostInvoker {
 public:
  virtual ~HostInvoker() = default;
  virtual base::Result<ValueVec> Invoke(Execution& ex, const Binding& b, std::span<const Value> args) const = 0;
};

// One host function, global or operator set visible to scripts.
struct Binding {
  std::string name;
  NativeFunction native;
  std::shared_ptr<const HostInvoker> host;
  // A global: computed at the first read of the name, then cached.
  std::function<base::Result<Value>(Execution&)> global;
  bool async = false;
  bool returnReceiver = false;
  // Set on a library function of one number that answers one float and can
  // neither fail nor allocate (math.sqrt and its kin), bound with the
  // standard contract: one number parameter, results of any kind. The
  // script loop may call it directly when it sees that every check of the
  // ordinary road would pass.
  double (*pureNumber)(double) = nullptr;
  // Script values that stay reachable while a function refers to this binding.
  ValueVec captures;
  std::shared_ptr<const NominalOperators> operators;
  // A construction error, surfaced when an environment is built.
  std::shared_ptr<const base::Error> err;

  // The embedding layer's fields (lua/embed/binding.h builds them).
  ModuleLoadFunc alias;      // module loader reached by require through this name
  bool timeoutOverride = false;
  HostCallMany timeoutBase;  // the undecorated callMany under a per-binding time-out
  DescriptorPtr typeDefinition;
  std::shared_ptr<const ModuleRegistration> module;
  ModuleLoadFunc loader;
  DescriptorPtr parameter;
  std::vector<DescriptorPtr> parameters;
  HostCallMany callMany;
  HostCall call;
  DescriptorPtr result;
};

// The operator set of a nominal table type ("Decimal", ...).
struct NominalOperators {
  std::map<std::string, Binding> functions;  // add sub mul unm eq lt le tostring
  bool liftsInteger = false;
  std::shared_ptr<const Binding> lift;
};

// Builds the binding that carries an operator set for the nominal type
// `name`; a faulty declaration is carried in the binding's err.
Binding RawNominalOperators(std::string name, std::map<std::string, Binding> functions, bool liftsInteger,
                            std::vector<Binding> lift = {});

// The immutable registry an execution consults for global names and nominal
// operators. The embedding layer builds it from its bindings.
struct Environment {
  std::map<std::string, Binding, std::less<>> bindings;
  std::map<std::string, Binding, std::less<>> globals;
  std::map<std::string, std::vector<std::string>, std::less<>> namespaces;
  std::map<std::string, std::shared_ptr<const NominalOperators>, std::less<>> operators;
  // The "require" function, present when the environment has modules or a
  // module loader.
  std::shared_ptr<const Binding> require;
  // Filed by the embedding layer's NewEnvironment.
  std::map<std::string, ModuleLoadFunc, std::less<>> aliases;
  std::map<std::string, DescriptorPtr, std::less<>> types;
  std::map<std::string, Binding, std::less<>> modules;
  ModuleLoadFunc loader;
};

class Cell : public TrackedObject {
 public:
  Cell() : TrackedObject(ObjType::Cell) {}
  Value value;
};

class Closure : public TrackedObject {
 public:
  Closure() : TrackedObject(ObjType::Closure) {}
  const Proto* proto = nullptr;
  Execution* owner = nullptr;
  std::vector<Cell*> upvalues;  // counted references
};

class HostFunction : public TrackedObject {
 public:
  explicit HostFunction(Binding b) : TrackedObject(ObjType::Host), binding(std::move(b)) {}
  Binding binding;
};

class ValueList : public GcObject {
 public:
  ValueList() : GcObject(ObjType::List) {}
  ValueVec values;
};

// Function and list values over new objects.
Value MakeHostFunction(Binding b, Execution* tracker);
Value MakeList(ValueVec values);
// An empty list object with no references yet (reused when possible).
ValueList* NewList();
// An empty list of results, with the room of one handed back through
// KeepResultRoom when there is one: a library function's short result list
// then costs no allocation. Both are per thread, like the object caches.
ValueVec NewResults();
// The room of a result list whose reader is done with it, for NewResults.
// Its values go now, as they would with the list.
void KeepResultRoom(ValueVec&& spent);
// Makes into the list from was, and keeps the room into had for NewResults.
void TakeResults(ValueVec& into, ValueVec&& from);
// An empty closure or cell with no references yet, untracked (reused when
// possible).
Closure* NewClosure();
Cell* NewCell();

}  // namespace lua

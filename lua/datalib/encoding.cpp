// base64, hex and hash: thin bindings over the encoding and digest cores,
// which charge the run and check output sizes themselves.
#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/lib/encoding.h"

namespace lua {
namespace {

using datalib::TextResult;

// A body over the string argument(s) whose core answers a text.
template <class Core>
NativeFunction TextBody(Core core) {
  // Each call has its own meter on the stack, lent to the core by pointer, so a core must not keep
  // it past its return. The core's result goes to TextResult whole, failure included.
  return [core](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    datalib::RunMeter meter(ex);
    return TextResult(ex, core(ex, args, &meter));
  };
}

// The counterpart of TextBody for cores that answer an integer. It reads only the first argument,
// and raises a core failure itself since no TextResult does it here.
NativeFunction ChecksumBody(base::Result<int64_t> (*core)(std::string_view, lib::Meter*)) {
  return [core](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    datalib::RunMeter meter(ex);
    auto sum = core(args[0].Text(), &meter);
    if (!sum) return datalib::Raise(ex, sum.error());
    return datalib::One(Value::Integer(*sum));
  };
}

}  // namespace

std::vector<Binding> Base64Library() {
  std::vector<Binding> out;
  out.push_back(RawFunction("base64.encode", {types::String(), types::Optional(types::Boolean())}, types::String(),
                            TextBody([](Execution& ex, std::span<const Value> args, lib::Meter* m) {
                              // Only an explicit true selects the URL-safe alphabet; an omitted
                              // flag or false gives the standard one. The kind is tested first so
                              // that AsBoolean is called on booleans alone.
                              const bool url_safe = args[1].IsBoolean() && args[1].AsBoolean();
                              return lib::Base64Encode(args[0].Text(), url_safe, ex.limits().StringBytes, m);
                            })));
  // The flag is accepted for symmetry with encode: one decoder reads both alphabets.
  out.push_back(RawFunction("base64.decode", {types::String(), types::Optional(types::Boolean())}, types::String(),
                            TextBody([](Execution& ex, std::span<const Value> args, lib::Meter* m) {
                              return lib::Base64Decode(args[0].Text(), ex.limits().StringBytes, m);
                            })));
  return out;
}

std::vector<Binding> HexLibrary() {
  std::vector<Binding> out;
  out.push_back(RawFunction("hex.encode", {types::String()}, types::String(),
                            TextBody([](Execution& ex, std::span<const Value> args, lib::Meter* m) {
                              // Hex doubles the length, 3 bytes becoming 6 characters, so an input
                              // within the string limit can still give a text beyond it. The limit
                              // is therefore passed to the core.
                              return lib::HexEncode(args[0].Text(), ex.limits().StringBytes, m);
                            })));
  out.push_back(RawFunction("hex.decode", {types::String()}, types::String(),
                            TextBody([](Execution& ex, std::span<const Value> args, lib::Meter* m) {
                              return lib::HexDecode(args[0].Text(), ex.limits().StringBytes, m);
                            })));
  return out;
}

std::vector<Binding> HashLibrary() {
  std::vector<Binding> out;
  // Both checksums are passed as plain function pointers, so a core added this way must have
  // exactly the signature ChecksumBody names.
  out.push_back(RawFunction("hash.crc32", {types::String()}, types::Integer(), ChecksumBody(lib::Crc32)));
  out.push_back(RawFunction("hash.fnv1a", {types::String()}, types::Integer(), ChecksumBody(lib::Fnv1a32)));
  out.push_back(RawFunction("hash.sha1", {types::String()}, types::String(),
                            TextBody([](Execution&, std::span<const Value> args, lib::Meter* m) {
                              // A SHA-1 digest is 20 bytes, hence 40 hex characters for input of
                              // whatever length, so no output limit is passed. The same goes for
                              // the 64 characters of the SHA-256 forms below.
                              return lib::Sha1Hex(args[0].Text(), m);
                            })));
  out.push_back(RawFunction("hash.sha256", {types::String()}, types::String(),
                            TextBody([](Execution&, std::span<const Value> args, lib::Meter* m) {
                              return lib::Sha256Hex(args[0].Text(), m);
                            })));
  out.push_back(RawFunction("hash.hmac_sha256", {types::String(), types::String()}, types::String(),
                            TextBody([](Execution&, std::span<const Value> args, lib::Meter* m) {
                              // The strings reach the core in the order the script gave them. HMAC
                              // treats key and message differently, so swapping the two changes
                              // the digest.
                              return lib::HmacSha256Hex(args[0].Text(), args[1].Text(), m);
                            })));
  return out;
}

}  // namespace lua

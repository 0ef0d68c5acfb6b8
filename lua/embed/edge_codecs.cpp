/*
 * Builds the codecs that carry option and result structs across the host boundary as string-keyed
 * tables. Each function returns a Record codec whose entries pair a table key with a struct
 * member. Absence is handled in two ways: std::optional members keep it visible after reading,
 * while plain members go through OptionalField, which leaves the key out by a predicate on writing
 * and falls back to a zero value on reading.
 */
#include "lua/embed/edge_codecs.h"

#include "lua/embed/record.h"

namespace lua {
namespace {

// A field written only when `present` holds for the record; reading stores
// the value or, when absent, the field's zero value.
template <class T, class F>
RecordField<T> OptionalField(std::string name, Codec<F> codec, F T::*member,
                             std::function<bool(const T&)> present) {
  // The codec is optional although the member is plain: the getter gives nullopt when the
  // predicate fails, and the setter turns nullopt into F{}. The predicate sees the whole record,
  // so one member can decide whether another is written.
  return Field<T, std::optional<F>>(
      std::move(name), Optional(std::move(codec)),
      [member, present](const T& r) { return present(r) ? std::optional<F>(r.*member) : std::nullopt; },
      [member](T& r, std::optional<F> v) { r.*member = v ? std::move(*v) : F{}; });
}

}  // namespace

Codec<MqttPublishOptions> MqttOptionsCodec() {
  // Both members are std::optional, so an unset qos stays distinct from 0 and an unset retain from
  // false.
  return Record<MqttPublishOptions>({
      Field("qos", Optional(Scalar<int64_t>()), &MqttPublishOptions::qos),
      Field("retain", Optional(Scalar<bool>()), &MqttPublishOptions::retain),
  });
}

Codec<ExecLuaOptions> ExecOptionsCodec() {
  return Record<ExecLuaOptions>({
      Field("inputs", Optional(StringMap(Scalar<std::string>())), &ExecLuaOptions::inputs),
      Field("outputs", Optional(Dynamic()), &ExecLuaOptions::outputs),
  });
}

Codec<ExecResult> ExecResultCodec() {
  using R = ExecResult;
  // The plain Field entries are written even when zero or empty, whereas a flag such as timedOut
  // appears only when true.
  return Record<R>({
      Field("ok", Scalar<bool>(), &R::ok),
      OptionalField<R, std::string>("error", Scalar<std::string>(), &R::error,
                                    [](const R& r) { return !r.error.empty(); }),
      Field("exitCode", Scalar<int64_t>(), &R::exitCode),
      Field("stdout", Scalar<std::string>(), &R::stdoutText),
      Field("stderr", Scalar<std::string>(), &R::stderrText),
      OptionalField<R, bool>("stdoutTruncated", Scalar<bool>(), &R::stdoutTruncated,
                             [](const R& r) { return r.stdoutTruncated; }),
      OptionalField<R, bool>("stderrTruncated", Scalar<bool>(), &R::stderrTruncated,
                             [](const R& r) { return r.stderrTruncated; }),
      Field("durationMs", Scalar<int64_t>(), &R::durationMs),
      OptionalField<R, bool>("timedOut", Scalar<bool>(), &R::timedOut, [](const R& r) { return r.timedOut; }),
      OptionalField<R, StringMapOf>("outputs", StringMap(Scalar<std::string>()), &R::outputs,
                                    [](const R& r) { return !r.outputs.empty(); }),
  });
}

Codec<SqlOptions> SqlOptionsCodec() {
  using O = SqlOptions;
  // An empty string counts as absent here, so a set but empty url cannot be told from a missing
  // one after a round trip.
  auto text = [](std::string name, std::string O::*member) {
    return OptionalField<O, std::string>(std::move(name), Scalar<std::string>(), member,
                                         [member](const O& o) { return !(o.*member).empty(); });
  };
  return Record<O>({
      text("adapter", &O::adapter),
      text("url", &O::url),
      text("connection", &O::connection),
      text("query", &O::query),
      OptionalField<O, bool>("create", Scalar<bool>(), &O::create, [](const O&) { return true; }),
      Field("bindings", Optional(Dynamic()), &O::bindings),
  });
}

Codec<SqlResult> SqlResultCodec() {
  using R = SqlResult;
  // These keys follow success, not content: a successful query without rows still writes rows as
  // [], a failed one omits columns, rows and executionMs.
  auto whenOk = [](const R& r) { return r.ok; };
  return Record<R>({
      Field("ok", Scalar<bool>(), &R::ok),
      OptionalField<R, std::vector<std::string>>("columns", Array(Scalar<std::string>()), &R::columns, whenOk),
      OptionalField<R, std::vector<DynamicRow>>("rows", Array(StringMap(Dynamic())), &R::rows, whenOk),
      OptionalField<R, int64_t>("executionMs", Scalar<int64_t>(), &R::executionMs, whenOk),
      OptionalField<R, std::string>("err", Scalar<std::string>(), &R::err, [](const R& r) { return !r.err.empty(); }),
  });
}

}  // namespace lua

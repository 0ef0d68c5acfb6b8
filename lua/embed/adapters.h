// Typed host-function adapters: a host function over its own data types,
// bound to scripts through one codec per parameter and per result.
//
// Argument failures become adapter errors of kind invalidArgument, result
// failures of kind invalidReturn (scripts see "host boundary contract
// violation"); the host function's own errors pass unchanged.
#pragma once

#include <functional>
#include <tuple>
#include <utility>

#include "lua/embed/callback.h"
#include "lua/embed/codec.h"
#include "lua/embed/host_call.h"

namespace lua {

// The shape of a host function: it gets the context first, then its decoded arguments by value,
// and reports failure through the result.
template <class R, class... A>
using HostFn = std::function<base::Result<R>(const base::Context&, A...)>;

namespace detail {

// Called straight after the host function returns and before its result is looked at, so that it
// runs on the error path as well.
inline void Finish() { FinishHostFunction(InvokingExecution()); }

// Fills `out` by position. Missing arguments are decoded from a null value, so the codec decides
// whether one may be left out: with two arguments for three codecs, the third decodes kNull.
// Arguments beyond the codecs are not read here.
template <class... A, size_t... I>
base::Status DecodeAll(Traversal& t, const std::tuple<Codec<A>...>& codecs,
                       [[maybe_unused]] std::span<const HostValue> args,  // unread when A is empty
                       std::tuple<A...>& out, std::index_sequence<I...>) {
  // Starts as success, so an empty pack returns success without running the fold.
  base::Status st;
  static const HostValue kNull;
  // Left to right, stopping at the first failure.
  (void)((st = [&]() -> base::Status {
            auto r = std::get<I>(codecs).Decode(t, I < args.size() ? args[I] : kNull);
            if (!r) return std::unexpected(MakeAdapterError(kind::InvalidArgument, r.error()));
            std::get<I>(out) = std::move(*r);
            return {};
          }(),
          st.has_value()) &&
         ...);
  return st;
}

// Returns null when all codecs are valid, else a copy of the first error in tuple order. Once
// `err` is set, the fold stops at that codec.
template <class... A>
std::shared_ptr<const base::Error> FirstInvalid(const std::tuple<Codec<A>...>& codecs) {
  std::shared_ptr<const base::Error> err;
  std::apply(
      [&](const auto&... c) {
        (void)((err ? true : (c.Valid() ? false : (err = std::make_shared<const base::Error>(c.Valid().error()), true))) ||
               ...);
      },
      codecs);
  return err;
}

// The common base of the fixed-argument forms. Name, parameters and result are filled in even when
// a codec is invalid, so the binding still describes itself; the error goes into `err` and no call
// is installed.
template <class R, class... A>
Binding FixedArity(std::string name, std::tuple<Codec<A>...> in, Codec<R> out, HostFn<R, A...> fn) {
  Binding b;
  b.name = std::move(name);
  std::apply([&](const auto&... c) { b.parameters = {c.desc...}; }, in);
  b.result = out.desc;
  b.err = FirstInvalid(in);
  // The result codec is examined only when the inputs are valid, so an input error takes
  // precedence.
  if (!b.err) {
    if (auto st = out.Valid(); !st) b.err = std::make_shared<const base::Error>(st.error());
  }
  // An empty function also ends here, giving a binding with a signature but no call.
  // VariadicFunction3With uses this to get its starting point.
  if (b.err || !fn) return b;
  b.callMany = [in = std::move(in), out = std::move(out), fn = std::move(fn)](
                   const base::Context& ctx, std::span<const HostValue> args) -> base::Result<HostValues> {
    // Built empty and filled by DecodeAll, so each argument type must be default-constructible.
    std::tuple<A...> decoded;
    // One traversal covers all arguments of the call, and the result gets a fresh one below.
    Traversal t(ctx);
    if (auto st = DecodeAll(t, in, args, decoded, std::index_sequence_for<A...>{}); !st) {
      return std::unexpected(st.error());
    }
    // Decoding may take a while, so the context is asked again here; if it has ended, the host
    // function is not started.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto r = std::apply([&](auto&... a) { return fn(ctx, std::move(a)...); }, decoded);
    Finish();
    if (!r) return std::unexpected(r.error());
    Traversal rt(ctx);
    auto e = out.Encode(rt, std::move(*r));
    if (!e) return std::unexpected(MakeAdapterError(kind::InvalidReturn, e.error()));
    return HostValues{std::move(*e)};
  };
  return b;
}

// Same course as FixedArity, but the host function returns a pair and the script gets two values,
// described to it as a tuple.
template <class R1, class R2, class... A>
Binding TwoResults(std::string name, std::tuple<Codec<A>...> in, Codec<R1> out1, Codec<R2> out2,
                   HostFn<std::pair<R1, R2>, A...> fn) {
  Binding b;
  b.name = std::move(name);
  std::apply([&](const auto&... c) { b.parameters = {c.desc...}; }, in);
  b.result = types::Tuple({out1.desc, out2.desc});
  // Order of precedence: the inputs, then the first result, then the second.
  b.err = FirstInvalid(std::tuple_cat(in, std::make_tuple(out1, out2)));
  if (b.err || !fn) return b;
  b.callMany = [in = std::move(in), out1 = std::move(out1), out2 = std::move(out2), fn = std::move(fn)](
                   const base::Context& ctx, std::span<const HostValue> args) -> base::Result<HostValues> {
    std::tuple<A...> decoded;
    Traversal t(ctx);
    if (auto st = DecodeAll(t, in, args, decoded, std::index_sequence_for<A...>{}); !st) {
      return std::unexpected(st.error());
    }
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto r = std::apply([&](auto&... a) { return fn(ctx, std::move(a)...); }, decoded);
    Finish();
    if (!r) return std::unexpected(r.error());
    Traversal rt(ctx);
    auto first = out1.Encode(rt, std::move(r->first));
    if (!first) {
      // The second result has not reached its codec yet, so its own dispose hook, if it has one,
      // must release it here before the call fails.
      if (out2.dispose) out2.dispose(r->second);
      return std::unexpected(MakeAdapterError(kind::InvalidReturn, first.error()));
    }
    // Uses the same traversal as the first result, so both count as one piece of work.
    auto second = out2.Encode(rt, std::move(r->second));
    if (!second) return std::unexpected(MakeAdapterError(kind::InvalidReturn, second.error()));
    return HostValues{std::move(*first), std::move(*second)};
  };
  return b;
}

}  // namespace detail

template <class R>
Binding Function0With(std::string name, Codec<R> out, HostFn<R> fn) {
  return detail::FixedArity<R>(std::move(name), std::tuple<>(), std::move(out), std::move(fn));
}
// The forms without "With" take their codecs from Scalar, so they suit only types for which Scalar
// is available; other types need the "With" form.
template <class R>
Binding Function0(std::string name, HostFn<R> fn) {
  return Function0With<R>(std::move(name), Scalar<R>(), std::move(fn));
}

// The one-argument form: `parameter` and `call` instead of the lists.
template <class A, class R>
Binding FunctionWith(std::string name, Codec<A> in, Codec<R> out, HostFn<R, A> fn) {
  // Fills `parameter` and `call`, so the binding takes a single value and not a span. Codec errors
  // are wrapped with "input codec" or "output codec", which the list forms do not do.
  Binding b;
  b.name = std::move(name);
  b.parameter = in.desc;
  b.result = out.desc;
  if (auto st = in.Valid(); !st) {
    b.err = std::make_shared<const base::Error>(base::Error::Wrap("input codec", st.error()));
  } else if (auto st2 = out.Valid(); !st2) {
    b.err = std::make_shared<const base::Error>(base::Error::Wrap("output codec", st2.error()));
  }
  // As in FixedArity, an invalid codec or an empty function leaves a binding without a call.
  if (b.err || !fn) return b;
  b.call = [in = std::move(in), out = std::move(out), fn = std::move(fn)](
               const base::Context& ctx, const HostValue& arg) -> base::Result<HostValue> {
    Traversal t(ctx);
    auto a = in.Decode(t, arg);
    if (!a) return std::unexpected(MakeAdapterError(kind::InvalidArgument, a.error()));
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // The decoded argument is moved into the host function and must not be used after this line.
    auto r = fn(ctx, std::move(*a));
    detail::Finish();
    if (!r) return std::unexpected(r.error());
    Traversal rt(ctx);
    auto e = out.Encode(rt, std::move(*r));
    if (!e) return std::unexpected(MakeAdapterError(kind::InvalidReturn, e.error()));
    return e;
  };
  return b;
}
template <class A, class R>
Binding Function(std::string name, HostFn<R, A> fn) {
  return FunctionWith<A, R>(std::move(name), Scalar<A>(), Scalar<R>(), std::move(fn));
}

// This and the forms for three to six arguments only pack their codecs into a tuple in parameter
// order; checking, decoding and encoding are FixedArity's work.
template <class A, class B, class R>
Binding Function2With(std::string name, Codec<A> a, Codec<B> b, Codec<R> out, HostFn<R, A, B> fn) {
  return detail::FixedArity<R, A, B>(std::move(name), {a, b}, std::move(out), std::move(fn));
}
template <class A, class B, class C, class R>
Binding Function3With(std::string name, Codec<A> a, Codec<B> b, Codec<C> c, Codec<R> out, HostFn<R, A, B, C> fn) {
  return detail::FixedArity<R, A, B, C>(std::move(name), {a, b, c}, std::move(out), std::move(fn));
}
template <class A, class B, class C, class D, class R>
Binding Function4With(std::string name, Codec<A> a, Codec<B> b, Codec<C> c, Codec<D> d, Codec<R> out,
                      HostFn<R, A, B, C, D> fn) {
  return detail::FixedArity<R, A, B, C, D>(std::move(name), {a, b, c, d}, std::move(out), std::move(fn));
}
template <class A, class B, class C, class D, class E, class R>
Binding Function5With(std::string name, Codec<A> a, Codec<B> b, Codec<C> c, Codec<D> d, Codec<E> e, Codec<R> out,
                      HostFn<R, A, B, C, D, E> fn) {
  return detail::FixedArity<R, A, B, C, D, E>(std::move(name), {a, b, c, d, e}, std::move(out), std::move(fn));
}
template <class A, class B, class C, class D, class E, class F, class R>
Binding Function6With(std::string name, Codec<A> a, Codec<B> b, Codec<C> c, Codec<D> d, Codec<E> e, Codec<F> f,
                      Codec<R> out, HostFn<R, A, B, C, D, E, F> fn) {
  return detail::FixedArity<R, A, B, C, D, E, F>(std::move(name), {a, b, c, d, e, f}, std::move(out), std::move(fn));
}

// Three fixed arguments, then every further argument decoded with `element`.
template <class A, class B, class C, class V, class R>
Binding VariadicFunction3With(std::string name, Codec<A> a, Codec<B> b, Codec<C> c, Codec<V> element, Codec<R> out,
                              HostFn<R, A, B, C, std::vector<V>> fn) {
  // The empty HostFn makes FixedArity return before it installs a call, so this yields just the
  // name, the three fixed parameters and the result.
  Binding bind = detail::FixedArity<R, A, B, C>(std::move(name), {a, b, c}, out, HostFn<R, A, B, C>());
  // The tail's descriptor is bookkeeping, not a schema level: depth 0.
  Descriptor tail;
  tail.kind = "variadic";
  tail.of = element.desc;
  tail.depth = 0;
  // Added after the fixed parameters, so a reader of the binding finds the tail as its last
  // parameter, with the element type in `of`.
  bind.parameters.push_back(std::make_shared<const Descriptor>(std::move(tail)));
  // Codecs are checked in argument order: the three fixed ones, the element, the result.
  bind.err = detail::FirstInvalid(std::make_tuple(a, b, c, element, out));
  // From here on the steps match FixedArity, with the tail decoded between the fixed arguments and
  // the context check.
  if (bind.err || !fn) return bind;
  std::tuple<Codec<A>, Codec<B>, Codec<C>> in{a, b, c};
  bind.callMany = [in, element, out, fn](const base::Context& ctx,
                                         std::span<const HostValue> args) -> base::Result<HostValues> {
    std::tuple<A, B, C> decoded;
    Traversal t(ctx);
    if (auto st = detail::DecodeAll(t, in, args, decoded, std::index_sequence_for<A, B, C>{}); !st) {
      return std::unexpected(st.error());
    }
    std::vector<V> rest;
    // Starts behind the three fixed arguments: a call with five passes two elements, and one with
    // three or fewer passes an empty vector. The first element that fails to decode ends the call
    // before the host function runs.
    for (size_t i = 3; i < args.size(); ++i) {
      auto v = element.Decode(t, args[i]);
      if (!v) return std::unexpected(MakeAdapterError(kind::InvalidArgument, v.error()));
      rest.push_back(std::move(*v));
    }
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // The tail goes to the host function as one vector, after the three fixed arguments.
    auto r = fn(ctx, std::move(std::get<0>(decoded)), std::move(std::get<1>(decoded)),
                std::move(std::get<2>(decoded)), std::move(rest));
    detail::Finish();
    if (!r) return std::unexpected(r.error());
    Traversal rt(ctx);
    auto e = out.Encode(rt, std::move(*r));
    if (!e) return std::unexpected(MakeAdapterError(kind::InvalidReturn, e.error()));
    return HostValues{std::move(*e)};
  };
  return bind;
}

// The host function returns both results as one pair, so it either delivers both or fails as a
// whole.
template <class A, class R1, class R2>
Binding FunctionResultsWith(std::string name, Codec<A> a, Codec<R1> r1, Codec<R2> r2,
                            HostFn<std::pair<R1, R2>, A> fn) {
  return detail::TwoResults<R1, R2, A>(std::move(name), {a}, std::move(r1), std::move(r2), std::move(fn));
}
template <class A, class B, class R1, class R2>
Binding Function2ResultsWith(std::string name, Codec<A> a, Codec<B> b, Codec<R1> r1, Codec<R2> r2,
                             HostFn<std::pair<R1, R2>, A, B> fn) {
  return detail::TwoResults<R1, R2, A, B>(std::move(name), {a, b}, std::move(r1), std::move(r2), std::move(fn));
}

}  // namespace lua

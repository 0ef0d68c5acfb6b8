// Early return on a failed Compiled<T> (or any std::expected) inside the
// front end, where every step can fail and the first failure ends the work.
#pragma once

#define LUA_TRY(var, expr)                                          \
  auto var##_result = (expr);                                       \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

#define LUA_TRY_VOID(expr)                                                   \
  do {                                                                       \
    auto try_void_result = (expr);                                           \
    if (!try_void_result) return std::unexpected(try_void_result.error()); \
  } while (0)

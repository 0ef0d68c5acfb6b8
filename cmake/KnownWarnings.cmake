# g++ 12 warnings that are known to be false, silenced for the one source file
# each shows in, with the reason. Everything else stays visible, new sites of
# these warnings included: add a file here only once it is shown to be false.
# Later compilers are left to warn.

# quiet_false_positive(<warning> <target> <reason> FILES <paths from the project root>...)
function(quiet_false_positive warning target reason)
  cmake_parse_arguments(Q "" "" "FILES" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 13)
    return()
  endif()
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM Q_FILES PREPEND ${PROJECT_SOURCE_DIR}/)
  set_property(SOURCE ${Q_FILES} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
endfunction()

# -Wrestrict: std::string assignment, insert and "literal" + string at -O2
# (GCC bug 105651): the copies it names never overlap.
set(_restrict "std::string copies of literals, GCC bug 105651")
quiet_false_positive(restrict lua_frontend "${_restrict}" FILES lua/frontend/lexical.cpp)
quiet_false_positive(restrict lua_frontend_fuzz_objects "${_restrict}" FILES lua/frontend/lexical.cpp)
quiet_false_positive(restrict lua_core "${_restrict}" FILES lua/core/operators.cpp)
quiet_false_positive(restrict lua_core_test "${_restrict}" FILES lua/core/table_test.cpp)
quiet_false_positive(restrict lua_embed_test "${_restrict}" FILES lua/embed/host_call_test.cpp)
quiet_false_positive(restrict lua_lib_test "${_restrict}" FILES
  lua/lib/format_test.cpp lua/lib/json_test.cpp lua/lib/pattern_test.cpp lua/lib/text_test.cpp
  lua/lib/strings_test.cpp lua/lib/tpath_test.cpp lua/lib/uuid_test.cpp)
quiet_false_positive(restrict lua_stdlib_test "${_restrict}" FILES lua/stdlib/library_math_test.cpp)
quiet_false_positive(restrict config_test "${_restrict}" FILES internal/config/config_test.cpp)
quiet_false_positive(restrict outbox_test "${_restrict}" FILES internal/outbox/sqlite_outbox_test.cpp)
quiet_false_positive(restrict replay_test "${_restrict}" FILES internal/actorsys/replay_manager_test.cpp)
quiet_false_positive(restrict test_pki "${_restrict}" FILES tests/fakeplatform/test_pki.cpp)
quiet_false_positive(restrict transport "${_restrict}" FILES internal/transport/url.cpp)
quiet_false_positive(restrict pathpolicy "${_restrict}" FILES
  internal/pathpolicy/lexical.cpp internal/pathpolicy/allowlist.cpp)
quiet_false_positive(restrict httpserver "${_restrict}" FILES internal/httpserver/router.cpp)
quiet_false_positive(restrict handlers_sql_test "${_restrict}" FILES internal/handlers/sql_json_test.cpp)
quiet_false_positive(restrict edgeapp_crash_test "${_restrict}" FILES internal/edgeapp/crash_test.cpp)
quiet_false_positive(restrict discovery_dns "${_restrict}" FILES internal/discovery/dns_message.cpp)
quiet_false_positive(restrict discovery_dns_fuzz_objects "${_restrict}" FILES internal/discovery/dns_message.cpp)

# -Wmaybe-uninitialized: a default-constructed variant (monostate) moved as a
# whole; the alternatives it names are never read.
quiet_false_positive(maybe-uninitialized lua_embed "variant moved from its monostate" FILES lua/embed/descriptor.cpp)
# -Wmaybe-uninitialized inside date::parse: the value is only read once parsed.
quiet_false_positive(maybe-uninitialized dunmarrow_actor_test "inside date::parse" FILES
  dunmarrow/src/actor/cron_schedule_test.cpp)
# -Warray-bounds: the release of a Value that the code has just made a boolean,
# which holds no object.
quiet_false_positive(array-bounds lua_stdlib "release of a non-heap Value" FILES lua/stdlib/library_math.cpp)
quiet_false_positive(array-bounds lua_datalib "release of a non-heap Value" FILES lua/datalib/json.cpp)
# -Wstringop-overread: std::sort of byte vectors compares them with memcmp,
# whose bound g++ 12 takes for unbounded.
quiet_false_positive(stringop-overread discovery "memcmp in std::sort of byte vectors" FILES
  internal/discovery/mdns_records.cpp)

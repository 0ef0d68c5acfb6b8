# Third-party libraries of base and the script engine, each behind one
# interface target that picks the shared library or its static archive by the
# linking executable's STATIC_RUNTIME property. The service and the tests link
# the shared libraries as before; luarun, started once per script, sets the
# property and links into a static executable, because binding and relocating
# the shared C++ libraries at start-up (libstdc++, OpenSSL, ICU) took longer
# than many short scripts run.
#
# STATIC_RUNTIME_AVAILABLE is OFF when a static archive is missing or the
# sanitizers are on; executables then stay dynamic.

set(_static_archives icuuc icudata crypto z boost_json boost_container)
set(STATIC_RUNTIME_AVAILABLE ON)
if(SANITIZE OR SANITIZE_THREAD)
  set(STATIC_RUNTIME_AVAILABLE OFF)
endif()
foreach(lib IN LISTS _static_archives)
  find_library(STATIC_ARCHIVE_${lib} NAMES lib${lib}.a)
  if(NOT STATIC_ARCHIVE_${lib})
    set(STATIC_RUNTIME_AVAILABLE OFF)
  endif()
endforeach()

set(_static_runtime "$<BOOL:$<TARGET_PROPERTY:STATIC_RUNTIME>>")

# runtime_dependency(<name> SHARED <targets...> STATIC <archives or targets...>)
# One conditional entry per item: a list inside one $<IF:...> would be split.
function(runtime_dependency name)
  cmake_parse_arguments(D "" "" "SHARED;STATIC" ${ARGN})
  add_library(${name} INTERFACE)
  if(NOT STATIC_RUNTIME_AVAILABLE)
    target_link_libraries(${name} INTERFACE ${D_SHARED})
    return()
  endif()
  foreach(item IN LISTS D_SHARED)
    target_link_libraries(${name} INTERFACE "$<$<NOT:${_static_runtime}>:${item}>")
  endforeach()
  foreach(item IN LISTS D_STATIC)
    target_link_libraries(${name} INTERFACE "$<${_static_runtime}:${item}>")
  endforeach()
endfunction()

# fmt ships no static archive: the static road compiles its implementation
# into fmt_runtime (tools/luarun). The headers are the same on both roads.
runtime_dependency(runtime_fmt SHARED fmt::fmt STATIC fmt_runtime)
runtime_dependency(runtime_icu_uc SHARED ICU::uc
  STATIC ${STATIC_ARCHIVE_icuuc} ${STATIC_ARCHIVE_icudata} ${CMAKE_DL_LIBS})
runtime_dependency(runtime_crypto SHARED OpenSSL::Crypto STATIC ${STATIC_ARCHIVE_crypto} ${CMAKE_DL_LIBS})
runtime_dependency(runtime_zlib SHARED ZLIB::ZLIB STATIC ${STATIC_ARCHIVE_z})
runtime_dependency(runtime_boost_json SHARED Boost::json
  STATIC ${STATIC_ARCHIVE_boost_json} ${STATIC_ARCHIVE_boost_container})

# controller_fuzz_test(<name> TARGET fuzz.cpp SOURCES lib.cpp ... LIBS lib ... [ARGS -max_len=N ...] [CORPUS dir])
#
# A libFuzzer target registered as a test that fuzzes for 30 s. libFuzzer's
# runtime comes from clang's resource directory (libclang-rt-14-dev); the
# code under test (SOURCES) is compiled again by the project's g++ with
# trace-pc coverage, which cmake/fuzz/trace_pc_counters.cpp feeds to
# libFuzzer. Nothing is registered where that runtime is missing.
find_program(CLANGXX clang++)
set(LIBFUZZER_RUNTIME "")
if(CLANGXX AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  execute_process(COMMAND ${CLANGXX} -print-resource-dir
    OUTPUT_VARIABLE CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS ${CLANG_RESOURCE_DIR}/lib/linux/libclang_rt.fuzzer-x86_64.a)
    set(LIBFUZZER_RUNTIME ${CLANG_RESOURCE_DIR}/lib/linux/libclang_rt.fuzzer-x86_64.a)
  endif()
endif()

function(controller_fuzz_test name)
  cmake_parse_arguments(F "" "TARGET;CORPUS" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT LIBFUZZER_RUNTIME)
    return()
  endif()
  add_library(${name}_objects OBJECT ${F_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC ${F_LIBS})
  target_compile_options(${name}_objects PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)

  add_executable(${name} ${F_TARGET} ${PROJECT_SOURCE_DIR}/cmake/fuzz/trace_pc_counters.cpp)
  target_link_libraries(${name} PRIVATE ${name}_objects ${LIBFUZZER_RUNTIME})
  target_link_options(${name} PRIVATE -Wl,--wrap=__sanitizer_cov_trace_pc)

  # New inputs go to the build tree; the seed corpus in the repository is only read.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_found)
  set(corpus "")
  if(F_CORPUS)
    set(corpus ${F_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=30 -timeout=10 ${F_ARGS} ${CMAKE_CURRENT_BINARY_DIR}/${name}_found ${corpus}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180)
endfunction()

include(GoogleTest)

# controller_test(<name> [WHOLE] SOURCES a_test.cpp ... LIBS lib ...)
# Builds one GoogleTest binary and registers each of its tests with CTest,
# labelled with the binary's name (ctest -L picks the tests of some binaries).
# WHOLE registers the binary as one CTest test instead, for binaries whose
# shared fixture (a database server, say) should start once, not per test.
function(controller_test name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${name})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing a sanitized binary's tests can take seconds on a loaded machine;
    # the default 5 s then drops the whole binary from the run.
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES  # parameter values (whole scripts) make poor test names
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

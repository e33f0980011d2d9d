# GoogleTest: Debian's package natively; for the mingw cross build, compiled
# from the sources Debian installs under /usr/src/googletest.
if(NOT KESTROVAN_TESTS)
  return()
endif()
enable_testing()

if(CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# kestrovan_add_test(name SOURCES ... LIBS ... [RESOURCE_LOCK resource])
# One test program; its cases are registered with CTest one by one. Discovery
# runs the program just before the tests (PRE_TEST), under Wine for the
# Windows build, so a build never needs Wine. Cases of programs that name the
# same RESOURCE_LOCK never run at the same time (for example cases that make
# and remove one account's runtime directory).
function(kestrovan_add_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  set(properties)
  if(T_RESOURCE_LOCK)
    set(properties PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # One time-out policy, the test presets' (CMakePresets.json): it catches a
  # hang and is no measure of speed.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 ${properties})
endfunction()

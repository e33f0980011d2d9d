# Tests of the launcher, and the helper programs they start.

add_library(kestrovan_launcher_test_support STATIC test_support.cpp)
if(WIN32)
  target_sources(kestrovan_launcher_test_support PRIVATE test_support_win.cpp)
else()
  target_sources(kestrovan_launcher_test_support PRIVATE test_support_posix.cpp)
endif()
target_link_libraries(kestrovan_launcher_test_support PUBLIC kestrovan_launcher)

# Records its user id and arguments into the file named by its first argument.
add_executable(launcher_test_probe test_probe.cpp)
# Runs the broker protocol and records the request in place of starting it.
add_executable(launcher_test_broker test_broker.cpp)
set(launcher_test_helpers launcher_test_probe launcher_test_broker)
if(NOT WIN32)
  # Records the ids, groups, descriptors, keyring and environment it was started with.
  add_executable(launcher_test_identity_probe test_identity_probe_posix.cpp)
  list(APPEND launcher_test_helpers launcher_test_identity_probe)
endif()
if(NOT WIN32)
  # Loaded with LD_PRELOAD into the real launcher: a process of the client's account posing
  # as its broker. Built without sanitizers, as it is loaded ahead of their runtime.
  add_library(launcher_test_impostor SHARED test_impostor_posix.cpp)
  target_compile_options(launcher_test_impostor PRIVATE -fno-sanitize=all)
  target_link_libraries(launcher_test_impostor PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(launcher_test_impostor PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
foreach(helper ${launcher_test_helpers})
  target_link_libraries(${helper} PRIVATE kestrovan_launcher_test_support)
  set_target_properties(${helper} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()

set(launcher_test_sources
  command_line_test.cpp
  launch_request_test.cpp
  launcher_test.cpp
  launcher_program_test.cpp
)
if(WIN32)
  list(APPEND launcher_test_sources shell_launch_win_test.cpp pipe_win_test.cpp)
else()
  list(APPEND launcher_test_sources shell_launch_posix_test.cpp launcher_boundary_posix_test.cpp
    launcher_hardening_posix_test.cpp)
endif()
# Root clients clean up the pipe directories of gone clients in /run, which a
# test that leaves such a directory on purpose must not meet half-way: the
# launcher's tests run one at a time (other programs' tests run beside them).
kestrovan_add_test(launcher_test
  SOURCES ${launcher_test_sources}
  LIBS kestrovan_launcher_test_support
  RESOURCE_LOCK launcher_pipes)
target_compile_definitions(launcher_test PRIVATE KESTROVAN_VERSION="${PROJECT_VERSION}")
if(NOT WIN32)
  # The shipped PAM service, which a test installs where none is.
  target_compile_definitions(launcher_test PRIVATE
    KESTROVAN_LAUNCHER_PAM_SERVICE="${CMAKE_CURRENT_SOURCE_DIR}/pam/kestrovan-launcher")
endif()
# The tests start the launcher and the helpers.
add_dependencies(launcher_test KestrovanLauncher ${launcher_test_helpers})
if(NOT WIN32)
  add_dependencies(launcher_test launcher_test_impostor)
endif()

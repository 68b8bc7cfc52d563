# Helpers shared by every package of the project.
#
#   tv_library(<pkg> SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
#     A static library target "tv_<pkg>" whose public include root is the
#     repository root, so headers are included as "internal/<pkg>/<topic>.h".
#   tv_test(<pkg> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [CPU])
#     A GoogleTest program "<pkg>_test"; every test is registered with CTest
#     under the prefix "<pkg>." so one package's tests run with
#     `ctest -R '^<pkg>\.'`. CPU marks a program whose tests keep a core
#     busy (computation rather than waiting on processes and timers).
#     TV_TEST_CODE_OPT (e.g. -O1) compiles the program's own sources at that
#     level: the code under test lives in the libraries, which keep the build
#     type's; CI's release build saves a third of the test programs' compile
#     time with it. Sources with their own options (a file that must run fast)
#     keep them. Every test requires the fixture tv_leftovers: the sweep of
#     what killed tests left (internal/platform/CMakeLists.txt) runs first.

set(TV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(tv_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tv_${pkg} STATIC ${ARG_SOURCES})
  target_include_directories(tv_${pkg} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(tv_${pkg} PRIVATE ${TV_WARNINGS})
  target_link_libraries(tv_${pkg} PUBLIC ${ARG_DEPS})
endfunction()

function(tv_test pkg)
  cmake_parse_arguments(ARG "CPU" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${pkg}_test ${ARG_SOURCES})
  target_include_directories(${pkg}_test PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${pkg}_test PRIVATE ${TV_WARNINGS} ${TV_TEST_CODE_OPT})
  target_link_libraries(${pkg}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${pkg}_test PRIVATE
    TV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TV_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/testdata")
  # scripts/test.sh runs twice as many tests at once as there are cores,
  # since most tests wait; a CPU test keeps a core busy and counts as two.
  # (The discovered tests' properties are written out as one flat list, so
  # the list-valued LABELS goes last.)
  set(slots 1)
  if(ARG_CPU)
    set(slots 2)
  endif()
  gtest_discover_tests(${pkg}_test
    TEST_PREFIX "${pkg}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${slots} FIXTURES_REQUIRED tv_leftovers
      LABELS "${pkg};${ARG_LABELS}")
endfunction()

# tv_service_manager_tests(pkg SUITE...): the tests of ${pkg}_test whose
# suites start the real service manager daemon get the label
# service-manager too (scripts/stress-tests.sh runs them by it). ALL: every
# test of the program. Runs after the program's discovered tests are read.
function(tv_service_manager_tests pkg)
  if(ARGN STREQUAL "ALL")
    set(match "^${pkg}[.]")
  else()
    list(JOIN ARGN "|" suites)
    set(match "^${pkg}[.]([^./]*/)?(${suites})[.]")
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${pkg}_test_service_manager.cmake")
  file(WRITE "${file}"
    "foreach(t IN LISTS ${pkg}_test_TESTS)\n"
    "  if(t MATCHES \"${match}\")\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${pkg};service-manager\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

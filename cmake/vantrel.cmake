# Helpers shared by every folder's CMakeLists.txt.

# vantrel_batched(TARGET)
# Compiles the target's sources in batches of eight: one compiler run parses the shared headers
# and instantiates the coroutine and JSON machinery once for eight sources, which is most of the
# build's time. File-local names must therefore differ between the sources of one target (a
# file's log handle is named after the file). GCC takes a batched source for a header and warns
# about its file-local types in lambdas and coroutine frames.
function(vantrel_batched target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# vantrel_library(NAME SOURCES a.cpp ... [DEPS lib ...] [PCH])
# A static library `vantrel_NAME` whose headers are included as "NAME/header.h" relative to src/
# (or to the project root for proto/). PCH gives it the shared precompiled header of
# Boost and nlohmann-json.
function(vantrel_library name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(vantrel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vantrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(vantrel_${name} PUBLIC ${ARG_DEPS})
  vantrel_batched(vantrel_${name})
  if(ARG_PCH)
    target_link_libraries(vantrel_${name} PUBLIC vantrel_pch)
    target_precompile_headers(vantrel_${name} REUSE_FROM vantrel_pch)
  endif()
endfunction()

# vantrel_test(NAME SOURCES a_test.cpp ... DEPS vantrel_x ... [LABELS l ...])
# One GoogleTest executable `NAME`; each test case becomes one ctest test.
function(vantrel_test name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(ARG_PCH)
    target_link_libraries(${name} PRIVATE vantrel_pch)
    target_precompile_headers(${name} REUSE_FROM vantrel_pch)
  endif()
  vantrel_batched(${name})
  # A test's own code is compiled for debugging (-Og) in the optimised tree: a quarter less
  # compile time than -O2, while the code under test keeps its libraries' -O2.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  # The sanitizer tree builds and runs only the executables listed in VANTREL_SANITIZED_TESTS
  # (tests/CMakeLists.txt); the others stay defined there, so their folders can still set
  # properties on them, but nothing builds them.
  if(VANTREL_SANITIZE AND NOT name IN_LIST VANTREL_SANITIZED_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  set_property(GLOBAL APPEND PROPERTY VANTREL_TEST_TARGETS ${name})
endfunction()

# The shared precompiled header: Boost.Asio and nlohmann-json, the two slow includes.
add_library(vantrel_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(vantrel_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(vantrel_pch PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_precompile_headers(vantrel_pch PRIVATE
  <boost/asio.hpp>
  <nlohmann/json.hpp>
  <string>
  <vector>
  <map>
  <memory>
  <optional>
  <variant>)

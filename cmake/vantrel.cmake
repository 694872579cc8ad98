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

# Sanitized copies. Besides the program, the optimised tree builds (on request, target
# `vantrel_sanitized_tests`) each test executable listed in VANTREL_SANITIZED_TESTS a second
# time as `NAME_sanitized`: the test's own objects, compiled once, linked against copies of the
# libraries compiled with AddressSanitizer and UndefinedBehaviorSanitizer (`vantrel_x_sanitized`).
# So the code under test is checked without compiling the tests twice or keeping a second tree.
# A tree built wholly with a sanitizer (VANTREL_SANITIZE, VANTREL_FUZZ) needs no copies.
if(VANTREL_TESTS AND NOT VANTREL_SANITIZE AND NOT VANTREL_FUZZ)
  set(VANTREL_SANITIZED_COPIES ON)
else()
  set(VANTREL_SANITIZED_COPIES OFF)
endif()

# Link items with the copy (sanitized or relinked, below) in place of each target that has one.
function(_vantrel_sanitized_items out)
  set(items)
  foreach(item IN LISTS ARGN)
    set(wrap "")
    if(item MATCHES "^\\$<LINK_ONLY:(vantrel_[A-Za-z0-9_]+)>$")
      set(wrap LINK_ONLY)
    elseif(NOT item MATCHES "^(vantrel_[A-Za-z0-9_]+)$")
      list(APPEND items "${item}")
      continue()
    endif()
    set(lib ${CMAKE_MATCH_1})
    _vantrel_copy_name(${lib} copy)
    set(mapped "$<IF:$<TARGET_EXISTS:${copy}>,${copy},${lib}>")
    if(wrap)
      set(mapped "$<LINK_ONLY:${mapped}>")
    endif()
    list(APPEND items "${mapped}")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# vantrel_sanitized_copy(TARGET)
# Gives the static library TARGET its copy for the sanitized tests, made at the end of the
# calling folder, so sources, definitions and links the folder adds after creating the library
# are copied too: `TARGET_sanitized`, compiled with the sanitizers, or for the libraries below
# `TARGET_relinked`. Its links go to the other libraries' copies.
function(vantrel_sanitized_copy target)
  if(VANTREL_SANITIZED_COPIES)
    # A deferred call reads its variables when it runs, so the name is written into it now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _vantrel_make_sanitized_copy [[${target}]])")
  endif()
endfunction()

# Command bindings, the setup that wires them and the packed page are not what the sanitized
# tests check (their own tests drive the same parsers through the simulated radio): their copies
# hold the optimised objects, relinked to the other copies, and are named `TARGET_relinked`.
function(_vantrel_copy_is_sanitized target out)
  if(target MATCHES "_commands$" OR target STREQUAL "vantrel_setup" OR target STREQUAL "vantrel_assets")
    set(${out} OFF PARENT_SCOPE)
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# The name of TARGET's copy for the sanitized tests.
function(_vantrel_copy_name target out)
  _vantrel_copy_is_sanitized(${target} sanitized)
  if(sanitized)
    set(${out} ${target}_sanitized PARENT_SCOPE)
  else()
    set(${out} ${target}_relinked PARENT_SCOPE)
  endif()
endfunction()

function(_vantrel_make_sanitized_copy target)
  _vantrel_copy_name(${target} copy)
  _vantrel_copy_is_sanitized(${target} sanitized)
  if(sanitized)
    get_target_property(sources ${target} SOURCES)
  else()
    set(sources $<TARGET_OBJECTS:${target}>)
  endif()
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${sources})
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
               INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
               INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES
               UNITY_BUILD UNITY_BUILD_BATCH_SIZE)
    get_target_property(value ${target} ${prop})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${target} ${prop})
    if(NOT value STREQUAL "value-NOTFOUND")
      _vantrel_sanitized_items(value ${value})
      set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  if(NOT sanitized)
    return()
  endif()
  get_target_property(pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(pch)
    target_precompile_headers(${copy} REUSE_FROM ${pch}_sanitized)
  endif()
  get_target_property(deps ${target} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(${copy} ${deps})
  endif()
  target_compile_options(${copy} PRIVATE ${VANTREL_SANITIZER_OPTIONS})
endfunction()

# vantrel_test_helper(TARGET)
# Code that only the tests and the developer run (the simulators, the dev host, vantrel-dev):
# compiled like the tests' own code, for debugging (-Og) in the optimised tree, with the shared
# precompiled header of Boost and nlohmann-json (below). What they drive keeps its libraries' -O2.
function(vantrel_test_helper target)
  target_link_libraries(${target} PRIVATE vantrel_pch)
  target_precompile_headers(${target} REUSE_FROM vantrel_pch)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
endfunction()

# The libraries compiled without the shared precompiled header: util and log include neither
# Boost nor nlohmann-json, so loading it would cost each of their sources more than it saves; with
# it, GCC 12 takes some std::string copies of the shell for out of bounds (-Warray-bounds, a
# false positive); proto is compiled with an option of its own (proto/CMakeLists.txt) that a
# precompiled header must have been made with.
set(_vantrel_libraries_without_pch util log shell proto)

# vantrel_library(NAME SOURCES a.cpp ... [DEPS lib ...])
# A static library `vantrel_NAME` whose headers are included as "NAME/header.h" relative to src/
# (or to the project root for proto/). Every library but those above compiles with the shared
# precompiled header of Boost and nlohmann-json (the PCH option is still accepted and changes
# nothing).
function(vantrel_library name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(vantrel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vantrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(vantrel_${name} PUBLIC ${ARG_DEPS})
  vantrel_batched(vantrel_${name})
  if(NOT name IN_LIST _vantrel_libraries_without_pch)
    target_link_libraries(vantrel_${name} PUBLIC vantrel_pch)
    target_precompile_headers(vantrel_${name} REUSE_FROM vantrel_pch)
  endif()
  vantrel_sanitized_copy(vantrel_${name})
endfunction()

# The tests' precompiled header: the shared one's headers and GoogleTest's, compiled as the
# tests are (tests/CMakeLists.txt makes it, once GoogleTest is found).
function(vantrel_test_precompiled_header)
  add_library(vantrel_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(vantrel_test_pch PUBLIC vantrel_pch GTest::gmock GTest::gtest)
  target_compile_options(vantrel_test_pch PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  target_precompile_headers(vantrel_test_pch PRIVATE ${_vantrel_pch_headers} <gmock/gmock.h>
                            <gtest/gtest.h>)
endfunction()

# The time limits of the tests, sized for a busy two-core machine: a hang fails in minutes and
# names itself. A test labelled `slow` (ctest -L slow, -LE slow) takes seconds even alone.
set(VANTREL_TEST_TIMEOUT 120)
set(VANTREL_SLOW_TEST_TIMEOUT 600)
# A tree built wholly with a sanitizer runs several times slower.
if(VANTREL_SANITIZE OR VANTREL_FUZZ)
  set(VANTREL_TEST_TIMEOUT 600)
  set(VANTREL_SLOW_TEST_TIMEOUT 1800)
endif()

# vantrel_slow_suites(TARGET SUITE ...)
# Labels the executable's suites `slow` and gives them the longer limit.
function(vantrel_slow_suites target)
  set_property(TARGET ${target} APPEND PROPERTY VANTREL_SLOW_SUITES ${ARGN})
endfunction()

# A test added with add_test sets TIMEOUT ${VANTREL_TEST_TIMEOUT} itself, or is marked slow:
# vantrel_slow_tests(TEST ...)
function(vantrel_slow_tests)
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${VANTREL_SLOW_TEST_TIMEOUT})
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS slow)
endfunction()

# Each suite of the executable becomes one ctest test, `TARGET.SUITE`, written when the
# executable is linked (cmake/discover-suites.cmake); an executable not built yet shows as the
# test `TARGET_NOT_BUILT`.
function(_vantrel_discover_suites target)
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D TARGET=${target}
            -D OUT=${suites_file} -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -D TIMEOUT=${VANTREL_TEST_TIMEOUT} -D SLOW_TIMEOUT=${VANTREL_SLOW_TEST_TIMEOUT}
            "-D SLOW=$<JOIN:$<TARGET_PROPERTY:${target},VANTREL_SLOW_SUITES>,|>"
            -P ${CMAKE_SOURCE_DIR}/cmake/discover-suites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "  set_tests_properties(${target}_NOT_BUILT PROPERTIES TIMEOUT ${VANTREL_TEST_TIMEOUT})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()


# vantrel_test(NAME SOURCES a_test.cpp ... DEPS vantrel_x ...)
# One GoogleTest executable `NAME`; each suite becomes one ctest test (above). Its sources compile
# in the object library `NAME_objects` (so a folder adds compile definitions there), which the
# sanitized executable `NAME_sanitized` links too. Every test compiles with the tests'
# precompiled header (the PCH option is still accepted and changes nothing).
function(vantrel_test name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS" ${ARGN})
  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${ARG_SOURCES})
  target_link_libraries(${objects} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${objects} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${objects} PRIVATE vantrel_test_pch)
  target_precompile_headers(${objects} REUSE_FROM vantrel_test_pch)
  vantrel_batched(${objects})
  # A test's own code is compiled for debugging (-Og) in the optimised tree: a quarter less
  # compile time than -O2, while the code under test keeps its libraries' -O2.
  target_compile_options(${objects} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  get_target_property(links ${objects} LINK_LIBRARIES)
  add_executable(${name} $<TARGET_OBJECTS:${objects}>)
  target_link_libraries(${name} PRIVATE ${links})
  # A tree built wholly with a sanitizer builds and runs only the executables listed in
  # VANTREL_SANITIZED_TESTS (tests/CMakeLists.txt); the others stay defined there, so their
  # folders can still set properties on them, but nothing builds them.
  if(VANTREL_SANITIZE AND NOT name IN_LIST VANTREL_SANITIZED_TESTS)
    set_target_properties(${objects} ${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  _vantrel_discover_suites(${name})
  set_property(GLOBAL APPEND PROPERTY VANTREL_TEST_TARGETS ${name})
  if(VANTREL_SANITIZED_COPIES AND name IN_LIST VANTREL_SANITIZED_TESTS)
    # One ctest test per sanitized executable: a sanitized process takes about half a second to
    # start, a thousand times over if each test case ran alone. Brief output: a failure's lines
    # stay within what ctest keeps of a test's output.
    vantrel_sanitized_executable(${name} OBJECTS ${objects} LINKS ${links} ARGS --gtest_brief=1)
  endif()
endfunction()

# vantrel_sanitized_executable(NAME OBJECTS objects LINKS lib ... [ARGS arg ...])
# The executable `NAME_sanitized`, built by `vantrel_sanitized_tests`: the object library's
# objects linked against the libraries' sanitized copies, run as one ctest test (label
# `sanitized`) with ARGS.
function(vantrel_sanitized_executable name)
  cmake_parse_arguments(ARG "" "OBJECTS" "LINKS;ARGS" ${ARGN})
  set(sanitized ${name}_sanitized)
  add_executable(${sanitized} EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${ARG_OBJECTS}>)
  _vantrel_sanitized_items(sanitized_links ${ARG_LINKS})
  target_link_libraries(${sanitized} PRIVATE ${sanitized_links})
  target_link_options(${sanitized} PRIVATE ${VANTREL_SANITIZER_LINK_OPTIONS})
  add_test(NAME ${sanitized} COMMAND ${sanitized} ${ARG_ARGS})
  set_tests_properties(${sanitized} PROPERTIES LABELS "sanitized;slow" TIMEOUT 900 ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  set_property(GLOBAL APPEND PROPERTY VANTREL_SANITIZED_TEST_TARGETS ${sanitized})
endfunction()

# The shared precompiled header: Boost.Asio and nlohmann-json, the two slow includes. The
# sanitized copies have their own, compiled as they are.
set(_vantrel_pch_headers <boost/asio.hpp> <nlohmann/json.hpp> <string> <vector> <map> <memory>
    <optional> <variant>)
function(_vantrel_shared_pch name)
  add_library(${name} STATIC ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(${name} PUBLIC Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  target_precompile_headers(${name} PRIVATE ${_vantrel_pch_headers})
endfunction()
_vantrel_shared_pch(vantrel_pch)
if(VANTREL_SANITIZED_COPIES)
  _vantrel_shared_pch(vantrel_pch_sanitized EXCLUDE_FROM_ALL)
  target_compile_options(vantrel_pch_sanitized PRIVATE ${VANTREL_SANITIZER_OPTIONS})
endif()

# Run after a GoogleTest executable is linked (cmake/vantrel.cmake, vantrel_test): lists its
# cases and writes OUT, the ctest file with one test per suite, `TARGET.SUITE`, running that
# suite's cases in one process. Process start is most of a small case's time; a failing case is
# still named in the suite's output ("[  FAILED  ] Suite.Case"), which shows only failures.
#     cmake -D EXE=... -D TARGET=... -D OUT=... -D WORKDIR=... -D TIMEOUT=seconds
#           -D SLOW=suite|... -D SLOW_TIMEOUT=seconds -P discover-suites.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()

string(REPLACE "|" ";" SLOW "${SLOW}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, unindented; a typed suite's carries a comment.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(script "# Written by cmake/discover-suites.cmake from ${EXE}\n")
foreach(suite IN LISTS suites)
  set(name "${TARGET}.${suite}")
  set(limit ${TIMEOUT})
  set(labels)
  if(suite IN_LIST SLOW)
    set(limit ${SLOW_TIMEOUT})
    list(APPEND labels slow)
  endif()
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${limit}")
  if(labels)
    list(JOIN labels ";" joined)
    string(APPEND script " LABELS [==[${joined}]==]")
  endif()
  string(APPEND script ")\n")
endforeach()
foreach(suite IN LISTS SLOW)
  if(NOT suite IN_LIST suites)
    message(FATAL_ERROR "${TARGET}: the slow suite ${suite} has no test")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")

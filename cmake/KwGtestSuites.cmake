# Run after a GoogleTest binary is linked: lists its cases and writes a CTest file with one
# test per test suite (`--gtest_filter=Suite.*`), so that CTest starts one process per suite
# rather than one per case. A sanitized test program spends a second or more of CPU time just
# starting (registering its globals with AddressSanitizer, faulting in its pages) and leak
# checking at exit; most cases take a fraction of that.
#
#   cmake -DKW_TEST_BINARY=<program> -DKW_TEST_FILE=<out.cmake> -DKW_TEST_DIR=<working folder>
#         -DKW_TEST_TIMEOUT=<seconds> -P KwGtestSuites.cmake
execute_process(
  COMMAND "${KW_TEST_BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${KW_TEST_BINARY} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()

# Suite lines start in the first column and end with a dot, perhaps followed by a comment naming
# the type parameter ("Kinds/Typed/0.  # TypeParam = int"); case lines are indented. Semicolons
# and brackets only appear in comments and would upset the list split below.
string(REGEX REPLACE "[;\\[\\]]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}]==] [==[${KW_TEST_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${KW_TEST_TIMEOUT} WORKING_DIRECTORY [==[${KW_TEST_DIR}]==])\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${KW_TEST_BINARY} lists no test suites:\n${listing}")
endif()
file(WRITE "${KW_TEST_FILE}" "${script}")

# Helpers that give every top-level folder the same shape: one library from its sources,
# one GoogleTest binary from its *_test.cpp files, one benchmark binary from its
# *_bench.cpp files and one libFuzzer target per *_fuzz.cpp file.

# kw_collect(<out-var> <dir> <pattern>...): sources below <dir>, re-globbed on every build.
function(kw_collect out dir)
  set(found)
  foreach(pattern IN LISTS ARGN)
    file(GLOB_RECURSE matches CONFIGURE_DEPENDS "${dir}/${pattern}")
    list(APPEND found ${matches})
  endforeach()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kw_library_sources(<out-var> <dir>): every .cpp below <dir> that is not a test,
# benchmark, fuzzer or test-support file.
function(kw_library_sources out dir)
  kw_collect(all "${dir}" "*.cpp")
  list(FILTER all EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$")
  list(FILTER all EXCLUDE REGEX "/testing/")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# kw_test_definitions(<target>): where a test or its support finds the source tree, the build
# tree and the SQLCipher shell.
function(kw_test_definitions target)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_definitions(${target} PRIVATE
    KW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KW_SQLCIPHER_SHELL="${KW_SQLCIPHER_SHELL}"
    KW_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# kw_test_binary(<name> <dir> LIBS <libs...>): one GoogleTest binary from <dir>'s tests, linked
# with the test support every test binary shares (testing/) and with <name>_support, a library
# of <dir>'s own testing/ sources. That library is compiled once, and a test binary of a floor
# above (which drives these doubles and fixtures too) links it instead of compiling them again.
function(kw_test_binary name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  kw_collect(tests "${dir}" "*_test.cpp")
  kw_collect(support "${dir}" "*.cpp")
  list(FILTER support INCLUDE REGEX "/testing/[^/]*\\.cpp$")
  list(FILTER support EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$")
  if(NOT tests OR KW_FUZZ)
    return()
  endif()
  add_executable(${name} ${tests})
  kw_test_definitions(${name})
  if(support)
    add_library(${name}_support STATIC ${support})
    kw_test_definitions(${name}_support)
    target_link_libraries(${name}_support PUBLIC ${ARG_LIBS} kw-test-support GTest::gtest PRIVATE kw_warnings kw_sanitizers)
    target_link_libraries(${name} PRIVATE ${name}_support)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kw-test-support GTest::gtest GTest::gmock GTest::gtest_main kw_warnings kw_sanitizers)
  # One CTest test per test suite, listed from the binary once it is linked (see
  # cmake/KwGtestSuites.cmake); `ctest -R Suite` runs one suite, the binary's own
  # --gtest_filter one case. Each suite gets the 900 s bound scripts/test.sh gives every test:
  # its cases run one after another, and on a loaded machine the longest take minutes.
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DKW_TEST_BINARY=$<TARGET_FILE:${name}>" "-DKW_TEST_FILE=${suites}"
            "-DKW_TEST_DIR=${CMAKE_CURRENT_BINARY_DIR}" -DKW_TEST_TIMEOUT=900
            -P "${CMAKE_SOURCE_DIR}/cmake/KwGtestSuites.cmake"
    BYPRODUCTS "${suites}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${suites}]==])\n"
    "  include([==[${suites}]==])\n"
    "else()\n"
    "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  # Read by CTest after the suites above are added: gives the long ones their cost.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_SOURCE_DIR}/cmake/KwTestCosts.cmake")
endfunction()

# kw_bench_binary(<name> <dir> LIBS <libs...>)
function(kw_bench_binary name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT KW_BENCH OR KW_FUZZ)
    return()
  endif()
  kw_collect(benches "${dir}" "*_bench.cpp")
  if(NOT benches)
    return()
  endif()
  add_executable(${name} ${benches})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kw-test-support benchmark::benchmark benchmark::benchmark_main kw_warnings kw_sanitizers)
endfunction()

# kw_fuzz_targets(<dir> LIBS <libs...>): one executable per *_fuzz.cpp, named after it.
function(kw_fuzz_targets dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT KW_FUZZ)
    return()
  endif()
  kw_collect(fuzzers "${dir}" "*_fuzz.cpp")
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} "${src}")
    target_include_directories(${stem} PRIVATE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${stem} PRIVATE ${ARG_LIBS} kw_warnings kw_sanitizers)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# Unit tests are GoogleTest binaries registered with CTest. A folder's tests are all the
# *_test.cpp files in it, so adding a test file needs no edit here.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# dorv_test_folder(NAME FOLDER LIBS... [HEAVY gtest-filter]) builds one test binary from
# FOLDER/*_test.cpp. The tests the HEAVY filter names start a real Chromium each: ctest counts
# them as two processors, so that `ctest -j N` does not start N browsers at once on a small
# machine.
function(dorv_test_folder name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "HEAVY" "")
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${folder}/*_helpers.cpp)
  add_executable(${name} ${sources} ${helpers})
  dorv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    DORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DORV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    DORV_LLAMA_SERVER_BIN="${DORV_LLAMA_SERVER_BIN}" DORV_LLAMA_TINY_MODEL="${DORV_LLAMA_TINY_MODEL}")
  if(arg_HEAVY)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${arg_HEAVY}" PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${arg_HEAVY}" PROPERTIES TIMEOUT 300 PROCESSORS 2)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# dorv_gui_test(TEST SOURCES... LIBS libs...) builds TEST_tests, a program that runs the app (or
# the shell) once under X with a WebKit page and records what happened; its GoogleTest cases
# check the record. ctest counts it as two processors (the page has a web process of its own),
# and its limit is longer than the page watchdog's, which names where a page hung.
function(dorv_gui_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS")
  add_executable(${name}_tests ${arg_UNPARSED_ARGUMENTS})
  dorv_warnings(${name}_tests)
  target_link_libraries(${name}_tests PRIVATE ${arg_LIBS} GTest::gtest)
  target_compile_definitions(${name}_tests PRIVATE
    DORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DORV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    DORV_LLAMA_SERVER_BIN="${DORV_LLAMA_SERVER_BIN}" DORV_LLAMA_TINY_MODEL="${DORV_LLAMA_TINY_MODEL}")
  add_test(NAME ${name} COMMAND ${name}_tests)
  set_tests_properties(${name} PROPERTIES TIMEOUT 360 PROCESSORS 2)
endfunction()

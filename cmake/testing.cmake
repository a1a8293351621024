# Unit tests are GoogleTest binaries registered with CTest. A folder's tests are all the
# *_test.cpp files in it, so adding a test file needs no edit here.
# Without GoogleTest (`make run` installs only what the program needs) the test binaries are left
# out and the program still configures and builds.
enable_testing()
find_package(GTest)
if(NOT GTest_FOUND)
  message(STATUS "GoogleTest is not installed: the tests are left out (make test installs it)")
endif()
include(GoogleTest)

# Tests and benchmarks find the checkout, the build folder and the llama-server at run time
# (dorv/common/testing/build_tree.hpp) through this file, never through compiled-in absolute
# paths: those would make each checkout's objects differ and defeat the shared compiler cache.
file(WRITE "${PROJECT_BINARY_DIR}/dorv_build_tree.txt"
  "source_dir=${PROJECT_SOURCE_DIR}\nllama_server_bin=${DORV_LLAMA_SERVER_BIN}\nllama_tiny_model=${DORV_LLAMA_TINY_MODEL}\n")

# dorv_relative_target_file(VAR TARGET): VAR is TARGET's file relative to the build folder, for a compile
# definition that stays the same in every checkout (build_tree::binary_dir() gives the rest).
function(dorv_relative_target_file var target)
  set(${var} "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${PROJECT_BINARY_DIR}>" PARENT_SCOPE)
endfunction()

# dorv_full_leak_stacks(VAR): in the address build, the test properties that make a program take
# its allocation stacks with the full unwinder. GTK, GLib and libsecret keep some blocks for the
# life of the process, suppressed by the library function that made them
# (cmake/sanitizers/lsan.supp); the frame-pointer walk stops inside those libraries, built without
# frame pointers, before that frame. Only for the programs that reach them: the full unwinder makes
# malloc-heavy tests several times slower.
function(dorv_full_leak_stacks var)
  if(DORV_SANITIZE STREQUAL "address")
    set(${var} ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0" PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

# dorv_test_folder(NAME FOLDER LIBS... [HEAVY gtest-filter] [FILES globs...] [FULL_LEAK_STACKS])
# builds one test binary from FOLDER/*_test.cpp, or from the test files the FILES globs (relative to
# FOLDER) name. The tests the HEAVY filter names start a real Chromium each: ctest counts them as
# two processors, so that `ctest -j N` does not start N browsers at once on a small machine.
# FULL_LEAK_STACKS: see dorv_full_leak_stacks.
function(dorv_test_folder name folder)
  if(NOT GTest_FOUND)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "FULL_LEAK_STACKS" "HEAVY" "FILES")
  if(NOT arg_FILES)
    set(arg_FILES *_test.cpp)
  endif()
  list(TRANSFORM arg_FILES PREPEND ${folder}/)
  file(GLOB sources CONFIGURE_DEPENDS ${arg_FILES})
  if(NOT sources)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${folder}/*_helpers.cpp)
  add_executable(${name} ${sources} ${helpers})
  dorv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gmock GTest::gtest GTest::gtest_main)
  # The program's name is its tests' label: a sanitizer run that builds only some programs runs
  # only their tests (make test-asan TARGETS=…).
  set(properties TIMEOUT 300 LABELS ${name})
  if(arg_FULL_LEAK_STACKS)
    dorv_full_leak_stacks(stacks)
    list(APPEND properties ${stacks})
  endif()
  if(arg_HEAVY)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${arg_HEAVY}" PROPERTIES ${properties})
    # The heavy ones may run long on a loaded machine; their limit only catches a hang.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${arg_HEAVY}" PROPERTIES ${properties} PROCESSORS 2 TIMEOUT 900)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()

# dorv_gui_test(TEST SOURCES... LIBS libs...) builds TEST_tests, a program that runs the app (or
# the shell) once under X with a WebKit page and records what happened; its GoogleTest cases
# check the record. ctest counts it as two processors (the page has a web process of its own),
# and its limit is longer than the page watchdog's, which names where a page hung.
function(dorv_gui_test name)
  if(NOT GTest_FOUND)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS")
  add_executable(${name}_tests ${arg_UNPARSED_ARGUMENTS})
  dorv_warnings(${name}_tests)
  target_link_libraries(${name}_tests PRIVATE ${arg_LIBS} GTest::gtest)
  # Each of these links the whole program: with its debug information every one is ~380 MB,
  # without it ~18 MB. What they check is the page's record, not a stack in a debugger. A
  # sanitizer build keeps it: a finding's stack names files and lines only with it.
  if(NOT DORV_SANITIZE)
    target_link_options(${name}_tests PRIVATE LINKER:--strip-debug)
  endif()
  add_test(NAME ${name} COMMAND ${name}_tests)
  dorv_full_leak_stacks(stacks)
  set_tests_properties(${name} PROPERTIES TIMEOUT 360 PROCESSORS 2 LABELS ${name}_tests ${stacks})
endfunction()

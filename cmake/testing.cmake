# Unit tests are GoogleTest binaries registered with CTest. A folder's tests are all the
# *_test.cpp files in it, so adding a test file needs no edit here.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# dorv_test_folder(NAME FOLDER LIBS...) builds one test binary from FOLDER/*_test.cpp.
function(dorv_test_folder name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${folder}/*_helpers.cpp)
  add_executable(${name} ${sources} ${helpers})
  dorv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    DORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DORV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    DORV_LLAMA_SERVER_BIN="${DORV_LLAMA_SERVER_BIN}" DORV_LLAMA_TINY_MODEL="${DORV_LLAMA_TINY_MODEL}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

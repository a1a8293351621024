// Where a test or benchmark finds the checkout and the build folder it was built from.
//
// These are read at run time, not compiled in: an absolute path in a compile definition makes
// every checkout's objects differ, so a second checkout (a worktree, a CI clone) could not
// reuse the compiler cache. CMake writes `dorv_build_tree.txt` into the build folder; a binary
// finds it by walking up from its own executable. A binary outside any build folder aborts with
// a message, since none of its fixtures could be found either.
#pragma once

#include <string>

namespace dorv::build_tree {

// The checkout's root folder (where .ci/ and tests/peers/ live).
const std::string& source_dir();
// The CMake build folder (where the program and the test binaries are built).
const std::string& binary_dir();
// The llama-server that install-deps builds and its tiny random-weight test model.
const std::string& llama_server_bin();
const std::string& llama_tiny_model();

}  // namespace dorv::build_tree

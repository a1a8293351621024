# The llama-server that scripts/llama-deps.sh builds and its tiny random-weight test model,
# under DEPS_DIR (default: third_party/ of the source tree). Tests get both paths as
# DORV_LLAMA_SERVER_BIN and DORV_LLAMA_TINY_MODEL; build/llama-server links to the server so
# the program finds it next to itself.
if(DEFINED ENV{DEPS_DIR} AND NOT "$ENV{DEPS_DIR}" STREQUAL "")
  get_filename_component(DORV_DEPS_DIR "$ENV{DEPS_DIR}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
else()
  set(DORV_DEPS_DIR "${PROJECT_SOURCE_DIR}/third_party")
endif()
set(DORV_LLAMA_SERVER_BIN "${DORV_DEPS_DIR}/llama/bin/llama-server")
set(DORV_LLAMA_TINY_MODEL "${DORV_DEPS_DIR}/llama/models/tiny-random.gguf")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}")
file(CREATE_LINK "${DORV_LLAMA_SERVER_BIN}" "${PROJECT_BINARY_DIR}/llama-server" SYMBOLIC)

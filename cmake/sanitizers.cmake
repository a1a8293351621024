# DORV_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (`make test-asan`, in its own build folder). Any finding fails the test that caused it;
# leaks are reported at exit, with suppressions only for the desktop libraries
# (cmake/sanitizers/lsan.supp).
option(DORV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(DORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

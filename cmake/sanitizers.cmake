# DORV_SANITIZE picks a sanitizer build, each in a build folder of its own:
#   address  AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (`make test-asan`):
#            every test program; leaks are reported at exit, with the suppressions of
#            cmake/sanitizers/lsan.supp;
#   thread   ThreadSanitizer (`make test-tsan`): the common program, and the tests of the link,
#            the journal, the waitables and the agent runtime, where our own threads meet
#            (edge-core/CMakeLists.txt picks them); every `make test` runs the runtime's waiting,
#            race and runtime tests of the common program in this build.
# Both also check the standard library's preconditions (_GLIBCXX_ASSERTIONS): an index past the
# end of a vector or a front() of an empty one aborts where the plain build would read a
# destroyed slot. Any finding fails the test that caused it.
set(DORV_SANITIZE "" CACHE STRING "Sanitizer build: address, thread, or empty for none")
set_property(CACHE DORV_SANITIZE PROPERTY STRINGS "" address thread)
# A build folder configured when this was an on/off option means the address build.
if(DORV_SANITIZE STREQUAL "ON")
  set(DORV_SANITIZE address CACHE STRING "Sanitizer build: address, thread, or empty for none" FORCE)
elseif(DORV_SANITIZE STREQUAL "OFF")
  set(DORV_SANITIZE "" CACHE STRING "Sanitizer build: address, thread, or empty for none" FORCE)
endif()

if(DORV_SANITIZE STREQUAL "address")
  # Every finding ends the process, except the dynamic-type check, which stays recoverable so that
  # cmake/sanitizers/ubsan.supp can drop its false reports (a library built without RTTI calling
  # our copy of a standard template); UBSAN_OPTIONS=halt_on_error=1 still ends the process on any
  # other. An unrecoverable check cannot be suppressed.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -fsanitize-recover=vptr)
  add_link_options(-fsanitize=address,undefined)
elseif(DORV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(DORV_SANITIZE)
  message(FATAL_ERROR "DORV_SANITIZE is '${DORV_SANITIZE}': address, thread or empty")
endif()
if(DORV_SANITIZE)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
# The leak suppressions every test of the address build runs with (the Makefile passes the same).
set(DORV_LSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp:print_suppressions=0")

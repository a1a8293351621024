# The two commands of the README, plus `build`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# ccache lets several checkouts of the tree (worktrees, CI clones) share compiled objects: paths
# under this folder are hashed relative to it, and the build folder's own path is left out of the
# hash. install-deps installs ccache, so it is looked up when configuring, not when make starts.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
LAUNCHER = $$(command -v ccache > /dev/null && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps deps-run configure configure-run build build-program build-tsan-runtime run test test-asan test-tsan bench clean

# Bare `make` builds the program.
.DEFAULT_GOAL := build-program

# What the program needs (make run), and that plus the test and benchmark tools (everything else).
deps-run:
	@bash scripts/install-deps.sh run
deps:
	@bash scripts/install-deps.sh test

# $(call configure_in,FOLDER[,CMAKE-ARGUMENTS])
configure_in = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) $(2) > /dev/null
configure-run: deps-run
	@$(call configure_in,$(BUILD_DIR))
configure: deps
	@$(call configure_in,$(BUILD_DIR))

# Only the program (llama-server comes from install-deps).
build-program: configure-run
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target Quorvanyle

# Everything: the program, the tests, the test peers and the benchmarks.
build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# .deps/node/bin/node links to a Node 20 only where install-deps had to install one (the
# machine's is older).
run: build-program
	@PATH="$(CURDIR)/.deps/node/bin:$$PATH" ./$(BUILD_DIR)/Quorvanyle

# A test that fails is run once more (--repeat until-pass:2): a few hundred real browsers,
# servers and sessions on a small shared machine make a rare timing failure likelier than on a
# developer's. Its first failure stays in the log, with its output, to be looked into.
# Before them, the runtime's waiting primitives, races and runtime run under ThreadSanitizer (the
# common program, built in a folder of its own): a plain build does not see a wait's memory used
# by another thread after the wait has ended. These are not retried: any report fails the run.
test: build build-tsan-runtime
	$(call sanitizer_run,dorv_common_tests,$(TSAN_ENV),$(TSAN_BUILD_DIR)/common,$(TSAN_RUNTIME_TESTS))
	@bash scripts/test-session.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600 \
		--repeat until-pass:2

# The sanitizer builds, each in a folder of its own (not run by CI; cmake/sanitizers.cmake says
# what each checks). TARGETS=… builds only those targets, TESTS=<regex> runs only those tests,
# TEST_JOBS sets how many tests run at once (JOBS by default).
# LeakSanitizer takes a leak's stack with the frame-pointer walk, which stops early in the desktop
# libraries (built without frame pointers). The tests whose library blocks are suppressed by a
# function below such a frame (cmake/sanitizers/lsan.supp) take theirs with the full unwinder
# (dorv_full_leak_stacks in cmake/testing.cmake): the GUI programs and the keychain's. Where
# another report ends in g_malloc or a GLib frame, run the test again with
# ASAN_OPTIONS=...:fast_unwind_on_malloc=0 for the whole stack (everywhere it would make the
# malloc-heavy tests several times slower). The leak canary runs so, as the strictest check of the
# suppressions. The sanitizers turn core dumps off in each process they start unless told not to;
# the tests of the program's own core-dump policy need the limit they set.
TEST_JOBS ?= $(JOBS)
ASAN_BUILD_DIR ?= build-asan
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:disable_coredump=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/cmake/sanitizers/ubsan.supp
# $(call sanitizer_build,SANITIZER,FOLDER,TARGETS): configures FOLDER with DORV_SANITIZE=SANITIZER
# and builds TARGETS there (everything when empty).
define sanitizer_build
	@$(call configure_in,$(2),-DDORV_SANITIZE=$(1))
	@cmake --build $(2) -j $(JOBS) $(if $(3),--target $(3))
endef
# $(call sanitizer_run,TARGETS,ENVIRONMENT,TEST-FOLDERS,TEST-REGEX): runs the tests of each of
# TEST-FOLDERS with ENVIRONMENT, in one test session, never retried; a failure in one folder still
# lets the next run, and fails the whole. With TARGETS, only those programs' tests run (each test
# program's tests carry its name as their label), not the place-holders of the programs left
# unbuilt; with TEST-REGEX, only the tests it matches.
empty :=
space := $(empty) $(empty)
define sanitizer_run
	@$(2) bash scripts/test-session.sh bash -c 'status=0; for folder in $(3); do \
		ctest --test-dir "$$folder" --output-on-failure -j $(TEST_JOBS) --timeout 900 $(if $(4),-R "$(4)") \
		$(if $(strip $(1)),-L "^($(subst $(space),|,$(strip $(1))))$$") || status=1; done; exit $$status'
endef
# $(call sanitizer_test,SANITIZER,FOLDER,TARGETS,ENVIRONMENT,TEST-FOLDERS): both of the above, with
# TESTS=<regex> from the command line.
define sanitizer_test
	$(call sanitizer_build,$(1),$(2),$(3))
	$(call sanitizer_run,$(3),$(4),$(5),$(TESTS))
endef
test-asan: deps
	$(call sanitizer_test,address,$(ASAN_BUILD_DIR),$(TARGETS),$(ASAN_ENV),$(ASAN_BUILD_DIR))

# ThreadSanitizer: the common program (the runtime, its waiting primitives, child processes …)
# and the edge library's, which the thread build limits to the link, journal, waiting and
# agent-runtime tests (edge-core/CMakeLists.txt).
TSAN_BUILD_DIR ?= build-tsan
# die_after_fork=0: the atomic writer's tests write from a child made by fork, which starts a
# release thread of its own; ThreadSanitizer refuses a thread after a multi-threaded fork by default.
# A report ends the program's run with status 66 (ThreadSanitizer's own), after the test it came in.
TSAN_ENV := TSAN_OPTIONS=second_deadlock_stack=1:die_after_fork=0:exitcode=66:suppressions=$(CURDIR)/cmake/sanitizers/tsan.supp
# The tests of the runtime's waits, races and runtime that every `make test` runs in the thread build.
TSAN_RUNTIME_TESTS := ^(AsyncEventWait|EventsMeetingCancellations|Runtime/LostWaits|WakeSignal|Race|Runtime|RunBlocking)\.
build-tsan-runtime: deps
	$(call sanitizer_build,thread,$(TSAN_BUILD_DIR),dorv_common_tests)
test-tsan: deps
	$(call sanitizer_test,thread,$(TSAN_BUILD_DIR),dorv_common_tests dorv_edge_core_tests,$(TSAN_ENV),$(TSAN_BUILD_DIR)/common $(TSAN_BUILD_DIR)/edge-core)

bench: build
	@bash scripts/test-session.sh bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

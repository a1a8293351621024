# The two commands of the README, plus `build`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# ccache, when present, lets several checkouts of the tree share compiled objects.
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@./$(BUILD_DIR)/Quorvanyle

test: build
	@bash scripts/test-session.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@bash scripts/test-session.sh bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

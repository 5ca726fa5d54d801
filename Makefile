# Thin wrapper over CMake.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan

PREFIX ?= /usr/local

# Debian packages: the engine needs zlib's headers (the compact form of its
# network); the tests also build the training tools (zstd, OpenSSL through
# pkg-config) and use GoogleTest. Missing ones are installed when running as
# root; otherwise the target stops with the command that installs them.
ENGINE_PACKAGES = zlib1g-dev
TEST_PACKAGES = $(ENGINE_PACKAGES) libzstd-dev libssl-dev pkg-config libgtest-dev
ENSURE = sh tools/setup/ensure-packages.sh

.PHONY: all build run test test-asan install bench perft-bench eval-bench clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	$(ENSURE) $(ENGINE_PACKAGES)
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --target valtrean -j $(JOBS)

run: build
	./$(BUILD_DIR)/valtrean

# Every test, spread over all cores; configured again so that the training
# tools join a build folder made before their packages were installed.
test:
	$(ENSURE) $(TEST_PACKAGES)
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DVALTREAN_REQUIRE_TRAINING_TOOLS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The engine (its network is built in) and its manual page, under PREFIX.
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

test-asan:
	$(ENSURE) $(TEST_PACKAGES)
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALTREAN_SANITIZE=ON -DVALTREAN_REQUIRE_TRAINING_TOOLS=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

# The default bench: its node count is the engine's signature.
bench: build
	./$(BUILD_DIR)/valtrean bench

# Single-thread perft speed: perft 6 of the start position and perft 5 of the second
# standard test position, with time and leaf rate.
perft-bench: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --target perft_bench -j $(JOBS)
	./$(BUILD_DIR)/perft_bench

# Single-thread evaluation speed along a search-like make/evaluate/unmake walk,
# with the share of the threat features.
eval-bench: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --target eval_bench -j $(JOBS)
	./$(BUILD_DIR)/eval_bench

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)

# Distributed-testing workers build with `make EXE=<name> [CXX=<compiler>]`:
# the release engine with its built-in network, copied to <name> here. Each
# compiler gets its own build folder, so a worker switching compilers never
# reuses another compiler's cache; the tests are not built.
ifdef EXE
EXE_CXX := $(if $(filter default,$(origin CXX)),c++,$(CXX))
EXE_BUILD_DIR ?= build-exe-$(subst /,_,$(EXE_CXX))
.DEFAULT_GOAL := $(EXE)
.PHONY: $(EXE)
$(EXE):
	cmake -S . -B $(EXE_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(EXE_CXX) -DVALTREAN_TESTS=OFF
	cmake --build $(EXE_BUILD_DIR) --target valtrean -j $(JOBS)
	cp $(EXE_BUILD_DIR)/valtrean $(EXE)
endif

# Thin wrapper over CMake.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan

PREFIX ?= /usr/local

.PHONY: all build run test test-asan install bench perft-bench eval-bench clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --target valtrean -j $(JOBS)

run: build
	./$(BUILD_DIR)/valtrean

test: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure

# The engine (its network is built in) and its manual page, under PREFIX.
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

test-asan:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALTREAN_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure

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

# Thin wrapper over CMake.
# TUNE=1 makes `make EXE=<name>` build the tuning engine (every search
# parameter a UCI option) for an SPSA test. Distributed-testing workers pass
# only EXE, CXX and EVALFILE, so a tuning branch sets this default to 1: that
# one line is the whole branch (docs/openbench.md).
TUNE ?= 0
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
WINDOWS_DIR ?= build-windows

PREFIX ?= /usr/local

# Debian packages: the engine needs zlib's headers (the compact form of its
# network); the tests also build the training tools (zstd, OpenSSL through
# pkg-config), use GoogleTest, and run the engine on emulated older processors
# (qemu-user). Missing ones are installed when running as root; otherwise the
# target stops with the command that installs them.
ENGINE_PACKAGES = zlib1g-dev
TEST_PACKAGES = $(ENGINE_PACKAGES) libzstd-dev libssl-dev pkg-config libgtest-dev qemu-user
ENSURE = sh tools/setup/ensure-packages.sh

.PHONY: all build run test test-asan windows test-windows install bench perft-bench eval-bench clean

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

# Windows: one statically linked console program per instruction set,
# cross-built with MinGW-w64: $(WINDOWS_DIR)/valtrean-<set>.exe, and
# $(WINDOWS_DIR)/valtrean.exe, the AVX2 one. The network inside is the one the
# native build makes.
WINDOWS_SETS ?= x86-64-bmi2 x86-64-avx512-novnni x86-64-avx512 x86-64-sse41-popcnt x86-64
WINDOWS_COMPILER_PACKAGES = g++-mingw-w64-x86-64
WINE_PACKAGES = wine64 wine
windows: $(BUILD_DIR)/CMakeCache.txt
	$(ENSURE) $(WINDOWS_COMPILER_PACKAGES)
	cmake --build $(BUILD_DIR) --target valtrean_network -j $(JOBS)
	for set in $(WINDOWS_SETS); do \
	  cmake -S . -B $(WINDOWS_DIR)/$$set -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DVALTREAN_ARCH=$$set \
	    -DVALTREAN_NETWORK_PREBUILT=$(CURDIR)/$(BUILD_DIR)/generated/default.nnue \
	  && cmake --build $(WINDOWS_DIR)/$$set --target valtrean -j $(JOBS) \
	  && cp $(WINDOWS_DIR)/$$set/valtrean.exe $(WINDOWS_DIR)/valtrean-$$set.exe || exit 1; \
	done
	cp $(WINDOWS_DIR)/valtrean-x86-64-bmi2.exe $(WINDOWS_DIR)/valtrean.exe

# The end-to-end suite against valtrean.exe under Wine, in a Wine prefix of
# its own inside the build folder (made on the first run), then the bench
# signature of every set this machine runs.
WINE_RUN = WINEPREFIX=$(CURDIR)/$(WINDOWS_DIR)/wineprefix WINEDEBUG=-all
test-windows: $(BUILD_DIR)/CMakeCache.txt
	$(ENSURE) $(WINDOWS_COMPILER_PACKAGES) $(WINE_PACKAGES)
	$(MAKE) windows
	cmake --build $(BUILD_DIR) --target valtrean valtrean_e2e -j $(JOBS)
	mkdir -p $(WINDOWS_DIR)/wineprefix
	$(WINE_RUN) wineserver -p
	$(WINE_RUN) wineboot -i
	$(WINE_RUN) VALTREAN_E2E_ENGINE="wine $(CURDIR)/$(WINDOWS_DIR)/valtrean.exe" \
	  VALTREAN_E2E_ARCH=x86-64-bmi2 VALTREAN_E2E_SETTINGS="64bit BMI2 AVX2 SSE41 SSSE3 SSE2 POPCNT" \
	  ./$(BUILD_DIR)/valtrean_e2e; status=$$?; $(WINE_RUN) wineserver -k; exit $$status
	$(WINE_RUN) sh tools/windows_bench_check.sh ./$(BUILD_DIR)/valtrean $(WINDOWS_DIR) $(WINDOWS_SETS)

# 64-bit ARM Linux: one statically linked program per instruction set,
# cross-built with Debian's g++-aarch64-linux-gnu (ARM64_CXX=clang builds with
# clang instead): $(ARM64_DIR)/valtrean-armv8 (NEON) and
# $(ARM64_DIR)/valtrean-armv8-dotprod (with the Armv8.2 dot products). The
# network inside is the one the native build makes.
ARM64_DIR ?= build-arm64
ARM64_SETS ?= armv8 armv8-dotprod
ARM64_CXX ?= gcc
ARM64_COMPILER_PACKAGES = g++-aarch64-linux-gnu $(if $(filter clang,$(ARM64_CXX)),clang)
ARM64_TEST_PACKAGES = qemu-user googletest
ARM64_CONFIGURE = -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVALTREAN_AARCH64_COMPILER=$(ARM64_CXX) \
  -DCMAKE_BUILD_TYPE=Release -DVALTREAN_NETWORK_PREBUILT=$(CURDIR)/$(BUILD_DIR)/generated/default.nnue
.PHONY: arm64 test-arm64 test-sets
arm64: $(BUILD_DIR)/CMakeCache.txt
	$(ENSURE) $(ARM64_COMPILER_PACKAGES)
	cmake --build $(BUILD_DIR) --target valtrean_network -j $(JOBS)
	for set in $(ARM64_SETS); do \
	  cmake -S . -B $(ARM64_DIR)/$$set $(ARM64_CONFIGURE) -DVALTREAN_ARCH=$$set \
	  && cmake --build $(ARM64_DIR)/$$set --target valtrean -j $(JOBS) \
	  && cp $(ARM64_DIR)/$$set/valtrean $(ARM64_DIR)/valtrean-$$set || exit 1; \
	done

# The ARM programs under user-mode emulation (qemu-aarch64), armv8 on a
# processor model without the dot products (Cortex-A72, Armv8.0, as in the
# Raspberry Pi 4) and armv8-dotprod on one with them (Neoverse N1, Armv8.2):
# the vector-against-scalar unit tests, the perft suite and the bench node
# count of the native engine (tools/set_check.sh). Emulated speed means nothing.
ARM64_CPU_armv8 = cortex-a72
ARM64_CPU_armv8-dotprod = neoverse-n1
test-arm64: $(BUILD_DIR)/CMakeCache.txt
	$(ENSURE) $(ARM64_COMPILER_PACKAGES) $(ARM64_TEST_PACKAGES)
	$(MAKE) arm64
	cmake --build $(BUILD_DIR) --target valtrean -j $(JOBS)
	for set in $(ARM64_SETS); do \
	  cmake --build $(ARM64_DIR)/$$set --target valtrean_tests -j $(JOBS) || exit 1; \
	done
	sh tools/set_check.sh ./$(BUILD_DIR)/valtrean $(ARM64_DIR)/armv8 qemu-aarch64 -cpu $(ARM64_CPU_armv8)
	sh tools/set_check.sh ./$(BUILD_DIR)/valtrean $(ARM64_DIR)/armv8-dotprod qemu-aarch64 -cpu $(ARM64_CPU_armv8-dotprod)

# The x86-64 sets below AVX2, built natively in $(SETS_DIR)/<set> and checked
# like the ARM ones under qemu-x86_64 on the oldest processor model each is
# for: x86-64-sse41-popcnt on Nehalem, x86-64 on Conroe (Core 2, SSSE3 but no
# SSE4.1 or POPCNT), so that an instruction beyond the set fails the check.
SETS_DIR ?= build-sets
X86_SETS ?= x86-64-sse41-popcnt x86-64
X86_CPU_x86-64-sse41-popcnt = Nehalem
X86_CPU_x86-64 = Conroe
test-sets: $(BUILD_DIR)/CMakeCache.txt
	$(ENSURE) $(TEST_PACKAGES) qemu-user
	cmake --build $(BUILD_DIR) --target valtrean valtrean_network -j $(JOBS)
	for set in $(X86_SETS); do \
	  cmake -S . -B $(SETS_DIR)/$$set -DCMAKE_BUILD_TYPE=Release -DVALTREAN_ARCH=$$set \
	    -DVALTREAN_NETWORK_PREBUILT=$(CURDIR)/$(BUILD_DIR)/generated/default.nnue \
	  && cmake --build $(SETS_DIR)/$$set --target valtrean valtrean_tests -j $(JOBS) || exit 1; \
	done
	sh tools/set_check.sh ./$(BUILD_DIR)/valtrean $(SETS_DIR)/x86-64-sse41-popcnt qemu-x86_64 -cpu $(X86_CPU_x86-64-sse41-popcnt)
	sh tools/set_check.sh ./$(BUILD_DIR)/valtrean $(SETS_DIR)/x86-64 qemu-x86_64 -cpu $(X86_CPU_x86-64)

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
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(WINDOWS_DIR) $(ARM64_DIR) $(SETS_DIR)

# Distributed-testing workers build with `make EXE=<name> [CXX=<compiler>]
# [EVALFILE=<network>]`: the release engine with its built-in network, copied
# to <name> here. Each compiler gets its own build folder, so a worker
# switching compilers never reuses another compiler's cache; the tests are not
# built. TUNE (at the top) makes it the tuning build. EVALFILE builds that
# network file in instead of the default one, after the engine has checked it
# as it checks any network file; a file it refuses stops the build and leaves
# no <name>.
ifdef EXE
EXE_CXX := $(if $(filter default,$(origin CXX)),c++,$(CXX))
EXE_TUNE := $(if $(filter 1 ON on yes,$(TUNE)),ON,OFF)
EXE_NETWORK := $(if $(strip $(EVALFILE)),$(abspath $(strip $(EVALFILE))))
EXE_BUILD_DIR ?= build-exe-$(subst /,_,$(EXE_CXX))$(if $(filter ON,$(EXE_TUNE)),-tune)$(if $(EXE_NETWORK),-evalfile)
.DEFAULT_GOAL := $(EXE)
.PHONY: $(EXE)
$(EXE):
	@rm -f $(EXE)
ifneq ($(EXE_NETWORK),)
	@test -f "$(EXE_NETWORK)" || { echo "EVALFILE=$(EVALFILE): no such network file; nothing built" >&2; exit 1; }
endif
	cmake -S . -B $(EXE_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(EXE_CXX) -DVALTREAN_TESTS=OFF -DVALTREAN_TUNE=$(EXE_TUNE) -DVALTREAN_EVALFILE=$(EXE_NETWORK)
	cmake --build $(EXE_BUILD_DIR) --target valtrean -j $(JOBS)
ifneq ($(EXE_NETWORK),)
	@./$(EXE_BUILD_DIR)/valtrean eval > $(EXE_BUILD_DIR)/evalfile-check.txt 2>&1 \
	  || { grep -h ERROR $(EXE_BUILD_DIR)/evalfile-check.txt >&2; \
	       echo "EVALFILE=$(EVALFILE): the engine refuses this network; nothing built" >&2; exit 1; }
	@grep -h "NNUE evaluation using" $(EXE_BUILD_DIR)/evalfile-check.txt || true
endif
	cp $(EXE_BUILD_DIR)/valtrean $(EXE)
endif

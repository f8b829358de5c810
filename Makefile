# smmvar: `make run` and `make test` set up a fresh Debian machine, build and run.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DSMMVAR_SANITIZE=ON
# make install: where, and (for packaging) under which root.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build test run firmware release install bench fuzz fuzz-run torture clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@scripts/run-main.sh $(BUILD)

# smmvar.efi alone: $(BUILD)/firmware/smmvar.efi (docs/FIRMWARE.md).
firmware: configure
	@cmake --build $(BUILD) -j $(JOBS) --target smmvar_efi -- --no-print-directory

# The optimised tool (no sanitizers), its man page and the benchmarks, in build-release/.
release: deps
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSMMVAR_SANITIZE=OFF -DSMMVAR_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	@cmake --build build-release -j $(JOBS) -- --no-print-directory

# smmvar, smmvar(1), its manual (share/doc/smmvar/smmvar.md, which the page
# names) and its bash completion under $(DESTDIR)$(PREFIX).
install: release
	@DESTDIR="$(DESTDIR)" cmake --install build-release --component tool --prefix "$(PREFIX)"

# The request table and the goals' ratios (docs/BENCHMARKS.md), then every
# Google benchmark.
bench: release
	@build-release/bench/smmvar_bench_table
	@build-release/bench/smmvar_bench

# Only the fuzz targets are built: the rest of the tree need not compile with clang.
# With FUZZ_SECONDS=N every target then runs over its corpus for N seconds,
# FUZZ_JOBS of them at once, under AddressSanitizer and UBSan; findings go to
# fuzz/crashes/.
FUZZ_SECONDS ?=
FUZZ_JOBS ?= 1
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMMVAR_TESTS=OFF -DSMMVAR_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target smmvar_fuzz
	@if [ -n "$(FUZZ_SECONDS)" ]; then fuzz/run.sh build-fuzz/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS); fi

# The same for FUZZ_TIME seconds each (60).
FUZZ_TIME ?= 60
fuzz-run:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_TIME)

# The soak: random power cuts in random stores (tests/reliability/torture_test.cpp)
# for TORTURE_SECONDS in TORTURE_JOBS processes, case seeds from TORTURE_SEED.
TORTURE_SECONDS ?= 600
TORTURE_SEED ?= 1
TORTURE_JOBS ?= 4
torture: build
	@tests/reliability/torture.sh $(BUILD)/tests/reliability_tests $(TORTURE_SECONDS) $(TORTURE_SEED) $(TORTURE_JOBS)

clean:
	rm -rf $(BUILD) build-release build-fuzz

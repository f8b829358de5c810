# smmvar: `make run` and `make test` set up a fresh Debian machine, build and run.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DSMMVAR_SANITIZE=ON
# make install: where, and (for packaging) under which root.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build test run firmware release install bench fuzz fuzz-run clean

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
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSMMVAR_SANITIZE=OFF -DSMMVAR_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS) -- --no-print-directory

# smmvar, smmvar(1) and its bash completion under $(DESTDIR)$(PREFIX).
install: release
	@DESTDIR="$(DESTDIR)" cmake --install build-release --component tool --prefix "$(PREFIX)"

bench: release
	@build-release/bench/smmvar_bench

# Only the fuzz targets are built: the rest of the tree need not compile with clang.
fuzz: deps
	@CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMMVAR_TESTS=OFF -DSMMVAR_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target smmvar_fuzz

# Each fuzz target over its corpus for FUZZ_TIME seconds; findings go to fuzz/crashes/.
FUZZ_TIME ?= 60
fuzz-run: fuzz
	@fuzz/run.sh build-fuzz/fuzz $(FUZZ_TIME)

clean:
	rm -rf $(BUILD) build-release build-fuzz

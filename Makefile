# Thin wrapper around CMake/CTest: the two commands in README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build build-asan test unit-test lab-test asan-test bench run clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTDL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test: unit tests, the lab tests (root, network namespaces) and the sanitizer build.
test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -L unit

unit-test: build
	ctest --test-dir $(BUILD) --output-on-failure -L unit

lab-test: build
	ctest --test-dir $(BUILD) --output-on-failure -L lab

bench: build
	python3 bench/lab_sweep_bench.py --scanner $(BUILD)/scanner/scanner

# Only lists this machine's interfaces: nothing is sent on the network.
run: build
	$(BUILD)/scanner/scanner interfaces

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Thin wrapper around CMake/CTest: the two commands in README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
WIN_BUILD  ?= build-windows
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build build-asan windows windows-package windows-test test unit-test lab-test asan-test bench run clean fuzz-build fuzz format format-check

all: build

# The page's npm packages (only what its browser tests drive Chromium with) come from
# the lock file; npm runs only when the lock file is newer than what is installed.
deps:
	bash scripts/install-deps.sh
	cd frontend && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; }

# The Windows build's folder is named so the lab can run its helper under wine too.
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDL_WINDOWS_BUILD=$(CURDIR)/$(WIN_BUILD)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTDL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The helper for Windows, cross-built with MinGW-w64; the libraries Debian has no MinGW
# build of are built once into a cache folder (scripts/build-windows-deps.sh).
windows: deps
	cmake -S . -B $(WIN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTDL_WINDOWS_DEPS=$$(bash scripts/build-windows-deps.sh)
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The download: a zip with the one executable and a README, and a per-user MSI package.
windows-package: windows
	bash scripts/windows-package.sh $(WIN_BUILD)/app/TESKDeviceLocator.exe $(CURDIR)/$(WIN_BUILD)/package

# Its unit tests under wine, in a namespace with nothing but loopback.
windows-test: windows
	bash scripts/windows-unit-tests.sh $(WIN_BUILD) -L unit

# libFuzzer needs clang; its own tree keeps the g++ builds untouched (fuzz/README.md).
FUZZ_CXX           ?= clang++-16
FUZZ_SECONDS       ?= 660
FUZZ_SMOKE_SECONDS ?= 60
# New inputs go to $(FUZZ_BUILD)/corpus, so the committed seeds in fuzz/corpus stay as
# they are; a crash, timeout, leak or memory blow-up exits non-zero and fails the target.
FUZZ_RUN = mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts && \
	$(FUZZ_BUILD)/dns_datagram_fuzz -dict=fuzz/dns.dict -max_len=8192 -timeout=10 \
	-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/
FUZZ_DIRS = $(FUZZ_BUILD)/corpus fuzz/corpus
# Device pages: the same rules, with room for a whole 64 KiB page.
FUZZ_PAGES = mkdir -p $(FUZZ_BUILD)/identity-corpus $(FUZZ_BUILD)/identity-artifacts && \
	$(FUZZ_BUILD)/identity_page_fuzz -max_len=70000 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	-artifact_prefix=$(FUZZ_BUILD)/identity-artifacts/
FUZZ_PAGE_DIRS = $(FUZZ_BUILD)/identity-corpus fuzz/identity_corpus
# The application's name answers: the same rules, with room for a node status table of 255 names.
FUZZ_NAMES = mkdir -p $(FUZZ_BUILD)/name-corpus $(FUZZ_BUILD)/name-artifacts && \
	$(FUZZ_BUILD)/name_answer_fuzz -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	-artifact_prefix=$(FUZZ_BUILD)/name-artifacts/
FUZZ_NAME_DIRS = $(FUZZ_BUILD)/name-corpus fuzz/name_corpus

fuzz-build: deps
	cmake -S fuzz -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	$(FUZZ_RUN) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIRS)
	$(FUZZ_PAGES) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_PAGE_DIRS)
	$(FUZZ_NAMES) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_NAME_DIRS)

# The C++ sources in .clang-format's style, with the formatter Debian pins (other versions
# break lines differently).
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES  = git ls-files -z '*.cpp' '*.hpp' '*.h' ':!:frontend/'

format: deps
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) -i

format-check: deps
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# Every test: the format check, unit tests, the lab tests (root, network namespaces), the
# sanitizer build and a brief fuzz run.
# The Windows helper's lab suites (label wine) run in the first ctest, its unit tests last.
test: format-check build build-asan fuzz-build windows
	ctest --test-dir $(BUILD) --output-on-failure
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -L unit
	$(FUZZ_RUN) -max_total_time=$(FUZZ_SMOKE_SECONDS) $(FUZZ_DIRS)
	$(FUZZ_PAGES) -max_total_time=$(FUZZ_SMOKE_SECONDS) $(FUZZ_PAGE_DIRS)
	$(FUZZ_NAMES) -max_total_time=$(FUZZ_SMOKE_SECONDS) $(FUZZ_NAME_DIRS)
	bash scripts/windows-unit-tests.sh $(WIN_BUILD) -L unit

unit-test: build
	ctest --test-dir $(BUILD) --output-on-failure -L unit

lab-test: build
	ctest --test-dir $(BUILD) --output-on-failure -L lab

bench: build windows
	$(BUILD)/bench/bench_evidence
	$(BUILD)/bench/bench_scanner_client $(BUILD)/scanner/scanner
	$(BUILD)/bench/bench_identity
	$(BUILD)/bench/bench_vendor
	size $(BUILD)/app/CMakeFiles/app_core.dir/mac_vendor_table.cpp.o
	python3 bench/lab_probe_bench.py --app $(BUILD)/app/tesk-device-locator
	python3 bench/lab_sweep_bench.py --scanner $(BUILD)/scanner/scanner
	python3 bench/mdns_browse_bench.py --scanner $(BUILD)/scanner/scanner
	python3 bench/listening_bench.py --app $(BUILD)/app/tesk-device-locator
	node bench/page_bench.mjs
	python3 bench/wine_bench.py --scanner $(BUILD)/scanner/scanner --scanner-exe $(WIN_BUILD)/scanner/scanner.exe
	bash scripts/windows-bench.sh $(WIN_BUILD)
	python3 bench/first_look_bench.py --app $(BUILD)/app/tesk-device-locator
	$(BUILD)/bench/bench_fetch_memory
	python3 bench/serve_bench.py --app $(BUILD)/app/tesk-device-locator
	python3 bench/pass_budget_bench.py --app $(BUILD)/app/tesk-device-locator

# Opens the window; on a machine without a display, serves the page on loopback instead
# and prints the address to open. Nothing is scanned until the user asks for it.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		$(BUILD)/app/tesk-device-locator; \
	else \
		echo "No display here: serving the page instead; open the address below in a browser on this machine (Ctrl+C ends)."; \
		$(BUILD)/app/tesk-device-locator --serve; \
	fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# Tarnwick: one entry point for set-up, build, run, tests, benchmarks and fuzzing.
JOBS ?= $(shell nproc)
# Sources per unity batch of the sanitizer build: on up to four cores each library and test
# program compiles as one batch (least CPU time in all); on more, batches of 12 keep every core busy.
UNITY_BATCH ?= $(shell [ $(JOBS) -le 4 ] && echo 0 || echo 12)
DATA_DIR ?=
# Tests at once: two more than the cores, since many tests spend most of their time waiting on a
# relay or a browser (on two cores, side by side: 12 min 21 s of tests at four against 12 min 46 s at three).
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

.PHONY: setup setup-peers build run test check build-test bench fuzz clean

# What the build needs (system packages, the web UI's npm packages).
setup:
	@bash scripts/setup.sh --build

# The tests' npm peers: installed beside the build, since it mostly waits on the network.
setup-peers: setup
	@bash scripts/setup.sh --peers

build: setup
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF -DTW_BENCH=ON >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@bash scripts/run.sh

build-test: setup
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_TESTS=ON -DTW_UNITY_BATCH=$(UNITY_BATCH) >/dev/null
	@cmake --build build-test -j $(JOBS)

test:
	@$(MAKE) --no-print-directory -j 2 build-test setup-peers
	@$(MAKE) --no-print-directory check

# The tests of an already built build-test/ (make test builds it first).
check:
	@cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(CTEST_JOBS) --timeout 900

bench: build setup-peers
	@bash scripts/bench.sh

fuzz: setup
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF -DTW_FUZZ=ON -DTW_DESKTOP=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/fuzz.sh build-fuzz

clean:
	rm -rf build build-test build-fuzz

# Wrapper around CMake so that a fresh clone needs one command.
#   make run    build (release) and start the editor
#   make test   build the normal and the sanitizer configuration, run every test in both
#   make bench  build and run the benchmark scripts under bench/
#   make fuzz   build the libFuzzer targets (clang) and run each for FUZZ_SECONDS
#   make install PREFIX=DIR   install under DIR (default /usr/local)
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 60
FUZZ_TARGETS = translator module state archive keys load

.PHONY: all build run test test-fast sanitize bench fuzz install clean

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

run: build
	./build/bin/torve $(ARGS)

test-fast: build
	cd build && ctest --output-on-failure -j $(JOBS)

sanitize:
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Sanitize >/dev/null
	cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-fast sanitize

bench: build
	@for b in bench/*.sh; do echo "== $$b"; sh $$b || exit 1; done

# Each target runs for FUZZ_SECONDS on its seed corpus (fuzz/corpus/NAME,
# read only); new inputs and any crash go to build-fuzz/runs/NAME.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Fuzz >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS) s)"; \
	  mkdir -p build-fuzz/runs/$$t/new; \
	  ( cd build-fuzz/runs/$$t && ASAN_OPTIONS=detect_leaks=0 ../../fuzz/fuzz_$$t \
	      -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	      new $(CURDIR)/fuzz/corpus/$$t 2>log ) || { tail -40 build-fuzz/runs/$$t/log; exit 1; }; \
	  grep -E "^(stat::number_of_executed_units|Done)" build-fuzz/runs/$$t/log | tr '\n' ' '; echo; \
	done

install: build
	cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build build-san build-fuzz

# Wrapper around CMake so that a fresh clone needs one command.
#   make run    build (release) and start the editor
#   make test   build the normal and the sanitizer configuration, run every test in both
#   make bench  build and run the benchmark scripts under bench/
#   make install PREFIX=DIR   install under DIR (default /usr/local)
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test test-fast sanitize bench install clean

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

install: build
	cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build build-san

# Two entry points for a fresh machine: `make run` and `make test`.
.PHONY: run test deps build build-asan build-fuzz clean

JOBS ?= $(shell nproc)

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

run: build
	./build/default/src/corvane

test: build build-asan build-fuzz
	./scripts/run-tests.sh

clean:
	rm -rf build

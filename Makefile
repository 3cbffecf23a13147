# Two entry points for a fresh machine: `make run` and `make test`.
.PHONY: run test deps web build build-asan build-fuzz package clean

JOBS ?= $(shell nproc)

deps:
	./scripts/install-deps.sh

# The front-end is built before any configure step, so that the native build
# embeds the real page (the configure step picks web/dist when it exists).
WEB_SOURCES := $(shell find web/src web/index.html web/package.json web/tsconfig.json web/vite.config.ts -type f 2>/dev/null)

web/node_modules/.package-lock.json: web/package-lock.json | deps
	cd web && npm ci --no-audit --no-fund --loglevel=error

web/dist/index.html: web/node_modules/.package-lock.json $(WEB_SOURCES)
	cd web && npm run --silent build
	touch $@

web: web/dist/index.html

build: deps web
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-asan: deps web
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Corvane runs only inside a simulated computer (scripts/run-desktop.sh).
run: build
	./scripts/run-desktop.sh

# The Debian package, build/package/corvane_<version>_amd64.deb.
package: build
	cd build/default && cpack -G DEB -B ../package

# The sanitized and fuzz builds are made by the test script, in the processor
# time that the optimised build's tests leave idle.
test: build
	./scripts/run-tests.sh

clean:
	rm -rf build

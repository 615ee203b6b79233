# Thin driver over scripts/ and CMake. See README.md.
JOBS ?= $(shell nproc)
export II_CACHE ?= /var/cache/ii-middleware

.PHONY: all setup build build-native build-x86 build-x64 build-bench test demo bench fuzz clean

all: build

# Set-up prepares everything (tests, fuzzing); the demo only what it runs.
setup:
	@bash scripts/setup.sh test

build: setup
	@bash scripts/build.sh native x86 x64

test: setup
	@bash scripts/build.sh native x86 x64
	@bash scripts/run-tests.sh

demo:
	@bash scripts/setup.sh demo
	@bash scripts/demo.sh

bench: setup
	@bash scripts/build.sh bench
	@bash scripts/bench.sh

fuzz: setup
	@bash scripts/fuzz.sh

clean:
	rm -rf build

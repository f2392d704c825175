# make run   installs what is missing, builds, runs the system's program
# make test  installs what is missing, builds, runs the C++ and Python tests
PYTHON := /usr/bin/python3
BUILD := build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
RUN_PY := PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON)

.PHONY: all deps build test test-cpp test-python run bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(RUN_PY) -m pytest -q tests/python

run: build
	$(RUN_PY) -m tarvel.linalg.eigengrad

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(RUN_PY) $$b || exit 1; done

clean:
	rm -rf $(BUILD)

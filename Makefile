# make run   installs what is missing, builds, runs the system's program
# make test  installs what is missing, builds, runs the C++ and Python tests, then makes the
#            source distribution, installs the package from it with pip into a throwaway virtual
#            environment and imports every module, then runs the estimators' acceptance
#            scenarios from the repository root
PYTHON := /usr/bin/python3
BUILD := build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
RUN_PY := PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON)

.PHONY: all deps build test test-install run bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(RUN_PY) -m pytest -q tests/python tests/install
	$(RUN_PY) -m pytest -q --pyargs tarvel.integrations.sklearn.acceptance

# tests/install: pip builds from the source distribution, unpacked in a temporary folder of the
# tests' own, so the checkout's build-pip/ is left as it is (test_install.py says how ccache
# serves those builds).
test-install: build
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pytest -q tests/install

run: build
	$(RUN_PY) -m tarvel.linalg.eigengrad

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(RUN_PY) $$b || exit 1; done

clean:
	rm -rf $(BUILD) build-pip

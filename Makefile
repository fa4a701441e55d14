# make test: install what is missing, build, run every C++ and Python test.
# make demo: the same set-up and build, then an end-to-end example.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD_DIR := build/py

.PHONY: setup build test test-cpp test-py demo bench clean

setup:
	@bash scripts/setup.sh

build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install -q --root-user-action=ignore --no-build-isolation \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.QV_BUILD_TESTS=ON .

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-py: build
	cd tests && $(PYTHON) -m pytest -p no:cacheprovider .

test: test-cpp test-py

demo: build
	$(PYTHON) examples/demo.py

bench: build
	$(PYTHON) bench/run.py

clean:
	rm -rf build

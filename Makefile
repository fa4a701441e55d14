# make test: install what is missing, build, run every C++ and Python test.
# make demo: the same set-up and build, then an end-to-end example.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD_DIR := build/py

.PHONY: setup build test test-cpp test-py check-layers check demo bench clean

setup:
	@bash scripts/setup.sh

build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install -q --root-user-action=ignore --no-build-isolation \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.QV_BUILD_TESTS=ON -Ccmake.define.QV_WERROR=ON .

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-py: build
	cd tests && $(PYTHON) -m pytest -p no:cacheprovider .

# No #include points from a lower layer to a higher one (map in docs/design.md).
check-layers:
	$(PYTHON) scripts/check_layers.py

test: check-layers test-cpp test-py

# Development loop without installing: builds into build/dev (or DEV_DIR) and
# runs the tests against the module there.
DEV_DIR ?= build/dev
check:
	cmake -S . -B $(DEV_DIR) -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_PYTHON=ON -DQV_WERROR=ON \
	  -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(DEV_DIR) -j $(JOBS)
	ctest --test-dir $(DEV_DIR) --output-on-failure -j $(JOBS)
	cd tests && PYTHONPATH=$(CURDIR)/$(DEV_DIR) $(PYTHON) -m pytest -p no:cacheprovider .

demo: build
	$(PYTHON) examples/demo.py

# Benchmarks: the C++ programs of bench/*.cpp (built in build/bench), then the
# Python ones against the installed module.
bench: build
	cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j $(JOBS)
	for prog in build/bench/bench_*; do echo "== $$prog"; $$prog; done
	for script in bench/*.py; do echo "== $$script"; (cd /tmp && $(PYTHON) $(CURDIR)/$$script); done

clean:
	rm -rf build

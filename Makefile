# make test: install what is missing, build, run every C++ and Python test.
# make demo: the same set-up and build, then an end-to-end example.
PYTHON ?= python3
# The interpreter used: $(PYTHON), or the project's .venv where $(PYTHON)
# refuses pip installs (scripts/python.sh).
PY := $(shell PYTHON=$(PYTHON) bash scripts/python.sh)
JOBS ?= $(shell nproc)
BUILD_DIR := build/py

.PHONY: setup build test test-cpp test-py check-layers check demo bench clean

setup:
	@PYTHON=$(PYTHON) PY=$(PY) bash scripts/setup.sh

build: setup
	@bash scripts/build.sh $(PY) $(BUILD_DIR) $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# One pytest worker per core: each test's files are its own (tmp_path) and
# its child processes its own, so they run side by side.
test-py: build
	cd tests && $(PY) -m pytest -p no:cacheprovider -n $(JOBS) .

# No #include points from a lower layer to a higher one (map in docs/design.md).
check-layers:
	$(PY) scripts/check_layers.py

test: check-layers test-cpp test-py

# Development loop without installing: builds into build/dev (or DEV_DIR) and
# runs the tests against the module there.
DEV_DIR ?= build/dev
check:
	cmake -S . -B $(DEV_DIR) -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_PYTHON=ON -DQV_WERROR=ON \
	  -DPython3_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(DEV_DIR) -j $(JOBS)
	ctest --test-dir $(DEV_DIR) --output-on-failure -j $(JOBS)
	cd tests && PYTHONPATH=$(CURDIR)/$(DEV_DIR) $(PY) -m pytest -p no:cacheprovider -n $(JOBS) .

demo: build
	$(PY) examples/demo.py

# Benchmarks: the C++ programs of bench/*.cpp (built in build/bench), then the
# Python ones against the installed module.
bench: build
	cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j $(JOBS)
	for prog in build/bench/bench_*; do echo "== $$prog"; $$prog; done
	for script in bench/*.py; do echo "== $$script"; (cd /tmp && $(PY) $(CURDIR)/$$script); done

clean:
	rm -rf build

# Two entry points for a fresh Debian machine: `make run` and `make test`. Both install what is
# missing (scripts/setup), build, and then run.
SHELL := /bin/bash
BUILD ?= build/release
JOBS ?= $(shell nproc)
PY := .venv/bin/python
FUZZ_SECONDS ?= 60
# ON makes every compiler warning an error (CI builds this way).
WERROR ?= OFF
# clang-tidy of a clang that reads -std=c++23 and the C++23 library headers of g++ 12.
CLANG_TIDY ?= clang-tidy-19

.PHONY: all setup configure build run test test-cpp test-python test-fuzz test-package lint format bench tsan clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DNIMBAT_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Serves ./data over the MongoDB wire protocol on 127.0.0.1:27017 until Ctrl-C (HOST, PORT and
# DATA override the defaults).
HOST ?= 127.0.0.1
PORT ?= 27017
DATA ?= ./data
run: build
	PYTHONPATH=$(BUILD)/python $(PY) -m nimbat serve --dir $(DATA) --host $(HOST) --port $(PORT)

test: build test-cpp test-python test-fuzz test-package

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	NIMBAT_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest -q tests/python tests/compat

# The fuzz targets, then hostile messages against a live server (half the time with --auth).
test-fuzz:
	@if [ -x tools/fuzz/run.sh ]; then tools/fuzz/run.sh $(FUZZ_SECONDS); fi
	NIMBAT_BUILD_DIR=$(abspath $(BUILD)) $(PY) tools/fuzz/live_wire_fuzz.py $$(( $(FUZZ_SECONDS) / 2 ))
	NIMBAT_BUILD_DIR=$(abspath $(BUILD)) $(PY) tools/fuzz/live_wire_fuzz.py $$(( $(FUZZ_SECONDS) / 2 )) --auth

# The wire suite and the crash loops under ThreadSanitizer, in a build of its own (build/tsan): on
# demand, not part of `make test` (it takes far longer). Any race or lock-order report fails it.
tsan: setup
	@JOBS=$(JOBS) bash scripts/tsan-check

# `pip install .` must build and install the package; checked in a throw-away environment.
test-package: setup
	@bash scripts/check-package

# Style and structure: clang-format clean, the layer order of the engine and of the wire server
# kept, clang-tidy's checks of .clang-tidy without a finding. Compiler warnings are the build's to
# refuse (WERROR=ON): with -Wno-error clang-tidy's own parse does not turn them into errors, which
# it would do even for libstdc++ 12's deprecated get_temporary_buffer behind std::stable_sort.
lint: configure
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
	@python3 scripts/check-layers
	@git ls-files 'src/*.cc' | xargs -P $(JOBS) -n 4 $(CLANG_TIDY) -p $(BUILD) --quiet \
		--extra-arg=-Wno-error --extra-arg=-DASIO_HAS_CO_AWAIT=1

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# The native benchmarks work in a scratch directory on the same disk as the build. Each Python
# benchmark records the rows of the performance table it measures there, and the last step prints
# the table (bench/summary.py).
BENCH_DIR ?= $(BUILD)/bench-data
bench: configure
	@cmake -S . -B $(BUILD) -DNIMBAT_BUILD_BENCH=ON >/dev/null && cmake --build $(BUILD) -j $(JOBS)
	@rm -rf $(BENCH_DIR) && mkdir -p $(BENCH_DIR)
	$(BUILD)/bench/tarn_bench --dir $(BENCH_DIR)
	$(BUILD)/bench/index_bench
	$(BUILD)/bench/vector_bench
	$(BUILD)/bench/aggregation_bench
	@for b in bench/bench_*.py; do echo "== $$b"; NIMBAT_BENCH_ROWS=$(abspath $(BENCH_DIR))/rows.jsonl \
		NIMBAT_BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(BUILD)/python $(PY) $$b || exit 1; done
	@echo "== the table of this run"
	@NIMBAT_BENCH_ROWS=$(abspath $(BENCH_DIR))/rows.jsonl $(PY) bench/summary.py
	@rm -rf $(BENCH_DIR)

clean:
	rm -rf build

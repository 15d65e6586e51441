# One entry point for a fresh Debian machine (as root): `make test`.
SHELL := /bin/bash
# The service targets interpreter 3.9: the first python3.9 that runs (on PATH, else pyenv's), else
# the machine's python3; PYTHON=... overrides.
PY39_PYENV := $(shell v=$$(pyenv whence python3.9 2>/dev/null | tail -1); [ -n "$$v" ] && echo "$$(pyenv prefix $$v)/bin/python3.9")
PYTHON ?= $(shell for p in python3.9 $(PY39_PYENV) python3; do $$p -c '' 2>/dev/null && { command -v $$p; break; }; done)
VENV ?= .venv
VPY := $(VENV)/bin/python
DEB_PACKAGES := memcached g++

.PHONY: test run deps venv install memcached pytest bench dev

test: deps install memcached pytest

# The service in the foreground against the local WAF API stand-in; its machine paths under .run/.
run: deps install memcached
	$(VPY) scripts/run_local.py --dir .run

deps:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi

venv:
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

install: venv
	$(VPY) -m pip install -q '.[test]'

memcached:
	@pgrep -x memcached >/dev/null || memcached -d -u root -l 127.0.0.1 -p 11211 -m 64
	@for i in $$(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null && exit 0; sleep 0.1; done; echo "memcached did not start"; exit 1

pytest:
	$(VPY) -m pytest -q tests

bench: install
	$(VPY) bench/normalisation_bench.py
	$(VPY) bench/analysis_bench.py
	$(VPY) bench/fork_bench.py

# In-tree build for development, on its own or right after `make test`: modules land in
# build-dev/, use PYTHONPATH=build-dev. The build backend's pybind11 and CMake live in its isolated
# build environment, so the venv gets its own: the [build-system] pin, and CMake from pip.
PYBIND11 := $(shell grep -o 'pybind11==[0-9.]*' pyproject.toml)
JOBS ?= $(shell nproc)
dev: venv
	$(VPY) -m pip install -q '$(PYBIND11)' 'cmake>=3.18'
	$(VENV)/bin/cmake -S . -B build-dev -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build build-dev -j$(JOBS)

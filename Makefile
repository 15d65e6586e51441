# One entry point for a fresh Debian machine (as root): `make test`.
SHELL := /bin/bash
# The service targets interpreter 3.9; use it where it is installed, else the machine's python3.
PYTHON ?= $(or $(firstword $(wildcard /root/.pyenv/versions/3.9.*/bin/python3.9)),$(shell command -v python3.9),$(shell command -v python3))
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

# In-tree build for development: modules land in build-dev/, use PYTHONPATH=build-dev.
dev:
	cmake -S . -B build-dev -G Ninja -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null
	cmake --build build-dev -j

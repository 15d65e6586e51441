# One entry point for a fresh Debian machine (as root): `make test`.
SHELL := /bin/bash
# The service targets interpreter 3.9: the first python3.9 that runs (on PATH, else pyenv's), else
# the machine's python3; PYTHON=... overrides.
PY39_PYENV := $(shell v=$$(pyenv whence python3.9 2>/dev/null | tail -1); [ -n "$$v" ] && echo "$$(pyenv prefix $$v)/bin/python3.9")
PYTHON ?= $(shell for p in python3.9 $(PY39_PYENV) python3; do $$p -c '' 2>/dev/null && { command -v $$p; break; }; done)
VENV ?= .venv
VPY := $(VENV)/bin/python
DEB_PACKAGES := memcached g++ openssl iproute2

.PHONY: test run deps venv build-deps install memcached pytest bench dev check format clang-format

test: deps install memcached pytest

# The service in the foreground against the local WAF API stand-in; its machine paths under .run/.
run: deps install memcached
	$(VPY) scripts/run_local.py --dir .run

deps:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi

venv:
	@test -x $(VPY) || { $(PYTHON) -m venv $(VENV) && $(VPY) -m pip install -q --upgrade pip; }

# The build runs in the venv itself, not in a fresh isolated environment per install: its tools
# keep their paths, so the build folder (build/, kept between installs) stays configured and a
# second install compiles only what changed. The venv gets what an isolated build would: the
# [build-system] pins, then what the backend asks for on this machine (CMake, Ninja when missing).
# Dependencies that ship only as a source distribution (func-timeout) are built in the venv too,
# by its own setuptools, which has no `bdist_wheel` without the `wheel` package: a machine whose pip
# cache holds no wheel of them fails without it.
# Installed again only when pyproject.toml changes (the stamp lives in the venv, and goes with it).
BUILD_REQUIRES := $(shell sed -n 's/^requires = \[\(.*\)\]$$/\1/p' pyproject.toml | tr -d '",')
SDIST_BUILD_REQUIRES := wheel==0.45.1
BUILD_DEPS_STAMP := $(VENV)/.build-requires
build-deps: $(BUILD_DEPS_STAMP)
$(BUILD_DEPS_STAMP): pyproject.toml | venv
	$(VPY) -m pip install -q $(BUILD_REQUIRES) $(SDIST_BUILD_REQUIRES)
	@more=$$($(VPY) -c 'import scikit_build_core.build as b; print(" ".join(b.get_requires_for_build_wheel()))'); \
	if [ -n "$$more" ]; then echo "$(VPY) -m pip install -q $$more"; $(VPY) -m pip install -q $$more; fi
	touch $@

# Installed again only when a source, CMakeLists.txt, pyproject.toml or the build requirements
# changed since the last install (a folder's time changes when a file in it is added or removed).
SOURCE_DIRS := core normalisation openapi analysis api_exchange servers service
INSTALLED_STAMP := $(VENV)/.installed
install: $(INSTALLED_STAMP)
$(INSTALLED_STAMP): $(BUILD_DEPS_STAMP) pyproject.toml CMakeLists.txt $(SOURCE_DIRS) \
                    $(wildcard $(addsuffix /*,$(SOURCE_DIRS)))
	$(VPY) -m pip install -q --no-build-isolation '.[test]'
	touch $@

# What CI checks before the suite: one spelling per interpreter operation, and the sources as
# clang-format writes them with the repository's .clang-format (`make format` rewrites them so).
SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
check: clang-format
	scripts/check_vocabulary.sh
	@clang-format --dry-run --Werror $(SOURCES)
	@echo "format: ok"

format: clang-format
	@clang-format -i $(SOURCES)

clang-format:
	@command -v clang-format >/dev/null || $(MAKE) --no-print-directory deps DEB_PACKAGES=clang-format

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
# build-dev/, use PYTHONPATH=build-dev. It runs CMake itself, without the backend: the venv needs
# only the pinned pybind11, and CMake from pip even where the machine has one.
PYBIND11 := $(filter pybind11==%,$(BUILD_REQUIRES))
JOBS ?= $(shell nproc)
dev: venv
	$(VPY) -m pip install -q '$(PYBIND11)' 'cmake>=3.18'
	$(VENV)/bin/cmake -S . -B build-dev -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build build-dev -j$(JOBS)

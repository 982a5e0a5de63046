# Trovan: the two commands an administrator needs are `make run` and `make test`.
SHELL := /bin/bash
RELEASE_DIR := build/release
TEST_DIR := build/test
PYTHON := /usr/bin/python3
PORT ?= 3128
RUNDIR ?= $(CURDIR)/run
# Rebuilds share compiled objects through ccache when the machine has it.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build build-test run test layercheck unit e2e bench clean

all: build

deps:
	bash scripts/deps

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVAN_TESTS=OFF $(LAUNCHER)

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DTROVAN_SANITIZE=ON -DTROVAN_TESTS=ON $(LAUNCHER)

build: $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR)

build-test: $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR)

run: deps build
	mkdir -p $(RUNDIR)/logs
	$(RELEASE_DIR)/trovan -f -s etc/trovan.sections.xml -c etc/trovan.xml \
	  -l $(RUNDIR)/logs/trovan.log -a $(RUNDIR)/logs/access.log -e $(RUNDIR)/logs/extended.log \
	  -L 127.0.0.1:$(PORT)

unit: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j2

e2e: build-test
	TROVAN_BIN=$(CURDIR)/$(TEST_DIR)/trovan $(PYTHON) -m pytest -q tests/e2e

# A file includes only its own layer folder or lower ones (ARCHITECTURE.md).
layercheck:
	$(PYTHON) scripts/layercheck src

test: deps
	$(MAKE) layercheck
	$(MAKE) unit
	$(MAKE) e2e

bench: deps build
	bash bench/run

clean:
	rm -rf build

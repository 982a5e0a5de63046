# Trovan: the two commands an administrator needs are `make run` and `make test`.
SHELL := /bin/bash
RELEASE_DIR := build/release
TEST_DIR := build/test
PYTHON := /usr/bin/python3
PORT ?= 3128
# Each port gets its own directory: configuration copy, logs, pid file.
RUNDIR ?= $(CURDIR)/run/$(PORT)
# Rebuilds share compiled objects through ccache when the machine has it.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps deps-build deps-test build build-test run check-port test layercheck unit e2e bench package install clean

all: build

deps:
	bash scripts/deps

# What the proxy needs to build and run, and nothing of the test software.
deps-build:
	bash scripts/deps build

deps-test:
	bash scripts/deps test

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVAN_TESTS=OFF $(LAUNCHER)

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DTROVAN_SANITIZE=ON -DTROVAN_TESTS=ON $(LAUNCHER)

build: $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR)

build-test: $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR)

check-port:
	@[[ "$(PORT)" =~ ^[0-9]+$$ ]] && (( $(PORT) >= 1 && $(PORT) <= 65535 )) || \
	  { echo "PORT must be a number from 1 to 65535, not '$(PORT)'" >&2; exit 2; }

# The shipped configuration with its one listener moved to 127.0.0.1:$(PORT).
# Made again whenever etc/trovan.xml changes; edits through the web interface
# land in this copy.
$(RUNDIR)/trovan.xml: etc/trovan.xml | check-port
	mkdir -p $(RUNDIR)/logs
	sed -e 's|<port>3128</port>|<port>$(PORT)</port>|' $< > $@.tmp
	grep -q '<port>$(PORT)</port>' $@.tmp || { echo "no listener found in $<" >&2; rm -f $@.tmp; exit 1; }
	mv $@.tmp $@

run: deps-build build check-port $(RUNDIR)/trovan.xml
	$(RELEASE_DIR)/trovan -f -s etc/trovan.sections.xml -c $(RUNDIR)/trovan.xml \
	  -l $(RUNDIR)/logs/trovan.log -a $(RUNDIR)/logs/access.log -e $(RUNDIR)/logs/extended.log \
	  -r $(RUNDIR)/logs/performance.log

unit: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j2

e2e: build-test
	TROVAN_BIN=$(CURDIR)/$(TEST_DIR)/trovan $(PYTHON) -m pytest -q tests/e2e

# A file includes only its own layer folder or lower ones (ARCHITECTURE.md).
layercheck:
	$(PYTHON) scripts/layercheck src

test: deps-test
	$(MAKE) layercheck
	$(MAKE) unit
	$(MAKE) e2e

bench: deps-test build
	bash bench/run

# A Debian package (build/release/trovan_*.deb) of the release build.
package: build
	bash scripts/deps package
	cd $(RELEASE_DIR) && cpack -G DEB

# Installs the release build (prefix /usr, configuration in /etc), below
# $(DESTDIR) when given: make install DESTDIR=/tmp/stage
install: build
	DESTDIR=$(DESTDIR) cmake --install $(RELEASE_DIR)

clean:
	rm -rf build

# The two set-up commands: `make run` and `make test`. Everything they need is
# installed by scripts/setup, which every target runs first.
BUILD ?= build
# The clang build with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets.
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: setup build sanitize-build run dev install deb test test-unit test-sanitize test-ui test-e2e test-package fuzz bench clean

setup:
	@./scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DVELMORA_DEV_BUILD=OFF >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

sanitize-build: setup
	@CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -DVELMORA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS) --target velmora_tests fuzz_targets

# The client against the local demo service (devservice/), on a free port.
# Users' saves and friends are kept between runs; `make run FRESH=1` starts clean.
run: build
	@FRESH=$(FRESH) ./scripts/run-demo $(BUILD)/velmora

# For the current user: the program, a launcher, and the velm: link handler.
install: build
	BUILD=$(BUILD) scripts/install

# The Debian package, built by dpkg-buildpackage in $(BUILD)-deb/ with the UI
# bundle of $(BUILD): velmora_<version>_<arch>.deb there.
deb: build
	@BUILD=$(BUILD) JOBS=$(JOBS) packaging/build-deb

# The development build: the UI comes from Vite's dev server (hot reload).
dev: setup
	@cmake -S . -B $(BUILD)-dev -DVELMORA_DEV_BUILD=ON >/dev/null
	@cmake --build $(BUILD)-dev -j$(JOBS) --target velmora
	npm run dev & trap 'kill $$!' EXIT; sleep 2; $(BUILD)-dev/velmora

test: build
	@$(MAKE) --no-print-directory test-unit test-sanitize test-ui test-e2e test-package

test-unit:
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The GoogleTest suite under ASan and UBSan, and every fuzz target replaying
# its corpus (seeds and the cases of faults found) without fuzzing.
test-sanitize: sanitize-build
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

test-ui:
	npm run --silent typecheck
	npm run --silent test:ui
	npm run --silent test:devservice

test-e2e:
	VELMORA_BIN=$(abspath $(BUILD)/velmora) npm run --silent test:e2e

# The package: lintian, the desktop checks, its files, its update check.
test-package: deb
	BUILD=$(BUILD) packaging/test-package

# Every fuzz target for FUZZ_SECONDS; new crashes are kept in fuzz/crashes/.
fuzz: sanitize-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(ASAN_BUILD)

bench: build
	@./scripts/setup --bench
	bench/run
	bench/second_start
	VELMORA_BIN=$(abspath $(BUILD)/velmora) node_modules/.bin/tsx bench/playback.ts

clean:
	rm -rf $(BUILD) $(BUILD)-dev $(BUILD)-deb $(ASAN_BUILD)

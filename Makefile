# The two set-up commands: `make run` and `make test`. Everything they need is
# installed by scripts/setup, which every target runs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run dev install test test-unit test-ui test-e2e bench clean

setup:
	@./scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DVELMORA_DEV_BUILD=OFF >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# The client against the local demo service (devservice/), on a free port.
run: build
	@./scripts/run-demo $(BUILD)/velmora

# For the current user: the program, a launcher, and the velm: link handler.
install: build
	BUILD=$(BUILD) scripts/install

# The development build: the UI comes from Vite's dev server (hot reload).
dev: setup
	@cmake -S . -B $(BUILD)-dev -DVELMORA_DEV_BUILD=ON >/dev/null
	@cmake --build $(BUILD)-dev -j$(JOBS) --target velmora
	npm run dev & trap 'kill $$!' EXIT; sleep 2; $(BUILD)-dev/velmora

test: build
	@$(MAKE) --no-print-directory test-unit test-ui test-e2e

test-unit:
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-ui:
	npm run --silent typecheck
	npm run --silent test:ui
	npm run --silent test:devservice

test-e2e:
	VELMORA_BIN=$(abspath $(BUILD)/velmora) npm run --silent test:e2e

bench: build
	@./scripts/setup --bench
	bench/run
	bench/second_start
	VELMORA_BIN=$(abspath $(BUILD)/velmora) node_modules/.bin/tsx bench/playback.ts

clean:
	rm -rf $(BUILD) $(BUILD)-dev

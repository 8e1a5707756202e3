# Thin wrapper over CMake + Ninja. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test asan bench frontend clean sync-matrix

deps:
	@bash scripts/install-deps

frontend: deps
	@cd frontend && npm run build --silent

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: frontend $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The tests that open desktop windows (label "desktop") stay out: under the
# sanitizer runtime, Mesa's driver set-up hangs in regexec (the runtime's regcomp
# resolves to the POSIX names that libonig also exports), and the tray library
# reads past a heap block when no session bus is reachable.
asan: frontend
	cmake -S . -B build-asan -G Ninja -DCORVANE_ASAN=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS) -E '^script_' -LE '^desktop$$'

# Every sync scenario on rclone, Apache and nginx, plus seeded random runs of two
# devices (SYNC_RANDOM of them per server, seeds from SYNC_SEED).
SYNC_RANDOM ?= 5
SYNC_SEED ?= 1
sync-matrix: build
	@status=0; for s in rclone apache nginx; do \
	  python3 tests/servers/scenarios.py $(BUILD) --server $$s --random $(SYNC_RANDOM) --seed $(SYNC_SEED) || status=1; \
	done; exit $$status

bench: build
	@bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan frontend/dist

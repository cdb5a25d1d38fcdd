# The two commands that do everything: `make run` and `make test`.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build programs package run serve test test-sanitize test-tsan bench screenshot format clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Just the two programs, without the tests and benchmarks.
programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tallyworth tallyworth-server

# The Debian package $(BUILD)/tallyworth_<version>_<arch>.deb, from the programs alone.
package: programs
	cd $(BUILD) && cpack --config CPackConfig.cmake

# The desktop window when a display is available, else the headless server on port 8000.
run: programs
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec $(BUILD)/tallyworth; \
	else echo "No display: serving headless at http://127.0.0.1:8000"; exec $(BUILD)/tallyworth-server --port 8000; fi

serve: programs
	$(BUILD)/tallyworth-server --port 8000

# Every benchmark program is compiled too (not run), so one that no longer builds fails here.
test: build
	@scripts/check-format
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@scripts/lint-js
	@scripts/test-e2e
	@if [ "$$CI" = "true" ]; then $(MAKE) --no-print-directory test-sanitize test-tsan; fi

test-sanitize: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BUILD_DESKTOP=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# ThreadSanitizer over the worker pools, the server and the stores. Asio's atomic_thread_fence
# draws GCC's "not supported with -fsanitize=thread" warning, which -Werror would make fatal.
# It also compiles every test file on its own, which the default build combines.
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_BUILD_DESKTOP=OFF -DTW_UNITY_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/sanitizers/tsan.supp" \
	  ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@scripts/bench

# Every screen in both themes (build/screenshots/), and the desktop window when the launcher is built.
# The AI screens talk to the loopback fakes, which build/tw_fakes serves.
screenshot: programs
	cmake --build $(BUILD) -j $(JOBS) --target tw_fakes
	@scripts/screenshots
	@if [ -x $(BUILD)/tallyworth ] && command -v Xvfb >/dev/null; then scripts/window-screenshot; fi

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN)

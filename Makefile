# The README's commands. Each first makes sure the Debian packages it needs are there.
PRESET ?= dev
PREFIX ?= /usr/local
BUILD  := build/$(PRESET)

.PHONY: deps build test demo demo-cli demo-build install test-asan test-tsan clean bench

# The package groups of scripts/deps.sh; a target sets the ones it needs, and its
# prerequisites (deps among them) see that value.
DEPS_GROUPS = build
test test-asan test-tsan: DEPS_GROUPS = build test window windows
demo demo-cli demo-build install: DEPS_GROUPS = build window

deps:
	@./scripts/deps.sh $(foreach g,$(DEPS_GROUPS),--group $(g))

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j4

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build build/tsan --target tsan-tests
	@ctest --preset tsan

# The launcher window against a local demo deployment (scripts/demo.sh); demo-cli serves
# the same deployment without a window, for halvorn-cli.
DEMO_TARGETS := halvorn halvorn-cli halvorn-publish swapkin halvorn_data demo-game

demo: demo-build
	@./scripts/demo.sh $(BUILD)

demo-cli: demo-build
	@./scripts/demo.sh --cli $(BUILD)

# Only what the demo runs, not the tests.
demo-build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD) --target $(DEMO_TARGETS)

# The release build: the launcher folder into $(PREFIX)/halvorn, and on Linux its desktop
# entry and icon under $(PREFIX)/share. DESTDIR stages the files for a package.
LAUNCHER_TARGETS := halvorn halvorn-cli halvorn-publish swapkin halvorn_data

install: deps
	@cmake --preset release >/dev/null
	@cmake --build build/release --target $(LAUNCHER_TARGETS)
	@DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"
	@echo "installed into $(DESTDIR)$(PREFIX)/halvorn"

clean:
	@rm -rf build

# The Windows build (docs/windows.md): the launcher folder build/windows-release/launcher/
# and launcher_update.zip and halvorn-setup.exe beside it, cross-built with mingw-w64
# against the libraries that scripts/windows_deps.sh builds once per machine into a cache
# outside the clone. SETTINGS=settings.bin goes into the installer (without it, a demo
# build); VERSION and SETTINGS_KEY set HALVORN_VERSION and HALVORN_SETTINGS_KEY (they stay
# in the build's cache).
WINDOWS_BUILD := build/windows-release
.PHONY: windows
windows: DEPS_GROUPS = build windows
windows: deps
	@prefix=$$(./scripts/windows_deps.sh) && \
	  HALVORN_WINDOWS_DEPS=$$prefix cmake --preset windows-release \
	    -DHALVORN_SETUP_SETTINGS="$(if $(SETTINGS),$(abspath $(SETTINGS)))" \
	    $(if $(VERSION),-DHALVORN_VERSION='$(VERSION)') $(if $(SETTINGS_KEY),-DHALVORN_SETTINGS_KEY='$(SETTINGS_KEY)') >/dev/null
	@cmake --build $(WINDOWS_BUILD)
	@echo "Windows launcher folder: $(WINDOWS_BUILD)/launcher ($(WINDOWS_BUILD)/launcher_update.zip)"
	@echo "installer: $(WINDOWS_BUILD)/halvorn-setup.exe$(if $(SETTINGS),, (a demo build: no SETTINGS=settings.bin given))"

# The Windows tests (docs/windows.md): every src/ TU compiled with mingw-w64 and the
# platform layer run under Wine, then the real Windows programs under Wine against nginx.
.PHONY: test-windows
test-windows: DEPS_GROUPS = build windows
test-windows: windows
	@cmake -S tests/windows -B build/windows -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/cmake/mingw-w64-x86_64.cmake" >/dev/null
	@cmake --build build/windows
	@cmake --build build/windows --target run-windows-check
	@python3 tests/windows/wine_test.py $(WINDOWS_BUILD)

# The benchmarks (bench/README.md): the release build's programs against curl, aria2c,
# openssl, pigz, dd and python on synthetic clients, and against the landed build
# (BENCH_LANDED_REF, built once by the harness into build/bench-landed/). Never part of
# test. BENCH_SCALE=0.1 for a quick run; the Markdown table lands in
# build/release/bench-results.md too.
BENCH_TARGETS := halvorn halvorn-cli halvorn-publish swapkin halvorn_data halvorn-bench-inflate halvorn-bench-frames halvorn-bench-manifest halvorn-bench-chunking

bench:
	@./scripts/deps.sh --group build --group window --group bench
	@cmake --preset release >/dev/null
	@cmake --build build/release --target $(BENCH_TARGETS)
	@python3 bench/bench.py build/release

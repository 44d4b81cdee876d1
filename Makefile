# The user's entry points. The build lives in build/ (release) and build-asan/, build-tsan/.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench asan tsan fuzz format format-check clean screenshots install-gimp install deb

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash scripts/install-deps.sh bench $(BUILD)
	@bash scripts/bench.sh $(BUILD)

# Sanitizer builds run the same suite.
asan: deps
	@bash scripts/sanitize.sh address build-asan

tsan: deps
	@bash scripts/sanitize.sh thread build-tsan

# Every parser's libFuzzer target for FUZZ_SECONDS each (clang).
fuzz:
	@bash scripts/install-deps.sh fuzz
	@bash scripts/fuzz.sh

# The GIMP 2.10 plug-in and the engine module for the current user.
install-gimp: build
	@bash scripts/install-gimp.sh $(BUILD)

# Pictures of the editor on the sample photo into docs/ (virtual X server, Mesa's software renderer).
screenshots: build
	@LIBGL_ALWAYS_SOFTWARE=1 LUMADERMIX_SETTINGS=$(BUILD)/screenshots.plist LUMADERMIX_USER_DEFAULTS=$(BUILD)/screenshots-defaults.plist \
	  xvfb-run -a -s "-screen 0 1400x1000x24" $(BUILD)/bin/editor_screenshots docs samples/portrait.png
	@bash scripts/screenshots.sh $(BUILD)

# The house style of .clang-format: applied to every C and C++ file, or checked.
format:
	@bash scripts/install-deps.sh format
	@bash scripts/format.sh

format-check:
	@bash scripts/install-deps.sh format
	@bash scripts/format.sh --check

clean:
	rm -rf build build-asan build-tsan build-fuzz

# Installs under PREFIX (and DESTDIR), then compiles the networks' kernels into the cache.
PREFIX ?= /usr/local
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target product
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)
	@$(DESTDIR)$(PREFIX)/bin/lumadermix info --warm >/dev/null

# A Debian package in $(BUILD), its contents checked.
deb: build
	@cd $(BUILD) && cpack -G DEB >/dev/null
	@bash scripts/check-deb.sh $(BUILD)/lumadermix_*.deb

# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
RELEASE_BUILD ?= build-release
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# A compiler warning fails the build of $(BUILD), for `make run` as for `make test`: the two share
# one tree, and a forgiving `run` would mean a second tree or a full rebuild at every switch.
# WERROR=OFF builds with warnings shown only (a newer compiler with warnings of its own).
WERROR     ?= ON

.PHONY: all bootstrap ui build build-sanitized run test test-packages test-cpp test-sanitized test-tsan test-release test-ui test-e2e test-smoke bench-page clean format settings-catalogue fuzz \
        run-cpp run-sanitized run-ui run-e2e run-smoke run-packages run-format

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WERROR=$(WERROR) $(CMAKE_ARGS)

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=thread -DVANTREL_BENCH=OFF $(CMAKE_ARGS)

$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=OFF -DVANTREL_WERROR=ON $(CMAKE_ARGS)

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF -DVANTREL_WERROR=$(WERROR) $(CMAKE_ARGS)

# The interface is built first: its files are packed into the executable. It is built again
# only when a file of it (or of the map assets' generators) has changed.
UI_INPUTS := $(wildcard $(shell git ls-files ui scripts/map-glyphs.py scripts/map-sprites.py 2>/dev/null))
ifeq ($(UI_INPUTS),)
UI_INPUTS := ui-always
endif
.PHONY: ui-always
ui: bootstrap ui/dist/.built
ui/dist/.built: $(UI_INPUTS) | bootstrap
	cd ui && npm run build
	touch $@

build: bootstrap ui $(BUILD)/build.ninja
	@grep -qx 'VANTREL_WERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt || cmake -DVANTREL_WERROR=$(WERROR) $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The sanitized test executables: the tests' objects against sanitized copies of the libraries
# (cmake/vantrel.cmake).
build-sanitized: build
	cmake --build $(BUILD) -j $(JOBS) --target vantrel_sanitized_tests

# Regenerates the page's settings catalogue after a change to proto/schema.
settings-catalogue: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target vantrel_proto_descriptor_set
	/usr/bin/python3 proto/gen/settings_catalogue.py --descriptor-set $(BUILD)/proto/gen/schema.pb \
	  --out ui/src/lib/generated/settings-catalogue.json

run: build
	./$(BUILD)/vantrel

# Each test step has a `run-` form without its build, for `test`, which builds first.
test-cpp: build
	@$(MAKE) --no-print-directory run-cpp
run-cpp:
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300 -LE '^sanitized$$'

# Each sanitized executable runs as one test; the sanitizers' options are set on the tests.
test-sanitized: build-sanitized
	@$(MAKE) --no-print-directory run-sanitized
run-sanitized:
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 900 -L '^sanitized$$'

# The threaded core (runtime, link, radio session, command pipe, the vault with the history
# open's helper threads) under ThreadSanitizer; not
# part of `make test`. The suppressions cover what the sanitizer can't follow in Asio.
TSAN_TESTS = runtime_test link_test radio_test pipe_test vault_test
test-tsan: bootstrap $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600 -LE no_sanitize -E _NOT_BUILT

# The fuzz harnesses of tests/fuzz under libFuzzer with ASan and UBSan, each for FUZZ_SECONDS on
# its corpus and regressions; not part of `make test`, which replays those files. A compiler
# warning fails this build too (WERROR, as for `build`).
fuzz: bootstrap $(FUZZ_BUILD)/build.ninja
	@grep -qx 'VANTREL_WERROR:BOOL=$(WERROR)' $(FUZZ_BUILD)/CMakeCache.txt || cmake -DVANTREL_WERROR=$(WERROR) $(FUZZ_BUILD)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vantrel_fuzzers
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The tree a packager builds (Release, -O3), program, tools and tests, with a warning failing it:
# g++ 12 at -O3 inlines across a batch of sources and warns of copies the -O2 tree never sees
# (often false; each is mended or reworded at its line). Only a whole second tree shows them, so
# this is not part of `make test`; run it after changing string-building code.
test-release: bootstrap ui $(RELEASE_BUILD)/build.ninja
	@grep -qx 'VANTREL_WERROR:BOOL=ON' $(RELEASE_BUILD)/CMakeCache.txt || cmake -DVANTREL_WERROR=ON $(RELEASE_BUILD)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

test-ui: bootstrap
	@$(MAKE) --no-print-directory run-ui
# The page's types and the Svelte compiler's warnings (svelte-check fails on either), then Vitest.
run-ui:
	cd ui && npm run --silent check && npx vitest run

# The built page in headless Chromium against the core through the loopback development host,
# each script within its own time limit (tests/e2e/run.mjs).
test-e2e: build
	@$(MAKE) --no-print-directory run-e2e
run-e2e:
	node tests/e2e/run.mjs $(BUILD)

# The real window under Xvfb.
test-smoke: build
	@$(MAKE) --no-print-directory run-smoke
run-smoke:
	timeout -k 10 600 tests/e2e/window_smoke.sh $(BUILD)/vantrel $(BUILD)/smoke || \
	  { status=$$?; [ $$status -ne 124 ] || echo "window_smoke.sh ran past its limit of 600 s and was stopped"; exit $$status; }

# Every system file the builds read comes from a package that scripts/packages.txt installs;
# and the check itself notices a package taken out of the list.
test-packages: build build-sanitized
	@$(MAKE) --no-print-directory run-packages
run-packages:
	scripts/check-packages $(BUILD)
	grep -vx libprotobuf-dev scripts/packages.txt > $(BUILD)/packages-without-one.txt
	scripts/check-packages --packages $(BUILD)/packages-without-one.txt $(BUILD) > $(BUILD)/check-without-one.txt; \
	  grep -q '^  libprotobuf-dev ' $(BUILD)/check-without-one.txt || \
	  { echo "check-packages did not notice a package missing from the list"; exit 1; }

# The page at scale against a simulated radio with 1000 nodes, and the window's first draw; it
# prints figures and ratios (not part of `make test`).
bench-page: build
	node bench/page/page_bench.mjs $(BUILD)

# The sanitized executables build at the lowest priority while the other tests run: the browser
# tests mostly wait on Chromium and the simulators, and the build takes the time they leave.
test: build
	@nice -n 19 ninja -C $(BUILD) -j $(JOBS) vantrel_sanitized_tests > $(BUILD)/sanitized-build.log 2>&1 & \
	build=$$!; \
	$(MAKE) --no-print-directory run-format run-cpp run-ui run-e2e run-smoke; tests=$$?; \
	if [ $$tests -ne 0 ]; then kill $$build 2>/dev/null; wait $$build; exit $$tests; fi; \
	echo "Waiting for the sanitized build ($(BUILD)/sanitized-build.log)"; \
	if ! wait $$build; then tail -n 80 $(BUILD)/sanitized-build.log; exit 1; fi; \
	$(MAKE) --no-print-directory run-sanitized run-packages

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Every C++ file is as `make format` leaves it (.clang-format).
run-format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror || \
	  { echo "Some C++ files aren't formatted: run make format"; exit 1; }

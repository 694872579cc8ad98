# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all bootstrap ui build build-asan run test test-packages test-cpp test-asan test-tsan test-ui test-e2e test-smoke bench-page clean format settings-catalogue

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_BENCH=OFF $(CMAKE_ARGS)

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=thread -DVANTREL_BENCH=OFF $(CMAKE_ARGS)

# The interface is built first: its files are packed into the executable.
ui: bootstrap
	cd ui && npm run build

build: bootstrap ui $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer tree builds the test executables only.
build-asan: bootstrap ui $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target vantrel_tests

# Regenerates the page's settings catalogue after a change to proto/schema.
settings-catalogue: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target vantrel_proto_descriptor_set
	/usr/bin/python3 proto/gen/settings_catalogue.py --descriptor-set $(BUILD)/proto/gen/schema.pb \
	  --out ui/src/lib/generated/settings-catalogue.json

run: build
	./$(BUILD)/vantrel

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600 -LE no_sanitize

# The threaded core (runtime, link, radio session, command pipe) under ThreadSanitizer; not
# part of `make test`. The suppressions cover what the sanitizer can't follow in Asio.
TSAN_TESTS = runtime_test link_test radio_test pipe_test
test-tsan: bootstrap $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600 -LE no_sanitize -E _NOT_BUILT

test-ui: bootstrap
	cd ui && npx vitest run

# The built page in headless Chromium against the core through the loopback development host.
test-e2e: build
	node tests/e2e/page.test.mjs $(BUILD)/vantrel-devhost
	node tests/e2e/radio.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/radios.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/settings.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/chat.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/chat-delivery.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/themes.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/screens.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/commands.test.mjs $(BUILD)/vantrel-dev
	node tests/e2e/devices.test.mjs $(BUILD)/vantrel-devhost
	node tests/e2e/lock.test.mjs $(BUILD)/vantrel-devhost
	node tests/e2e/maps.test.mjs $(BUILD)/vantrel-devhost
	node tests/e2e/map.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/conntest.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/labs.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/diagnostics.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/scripts.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim
	node tests/e2e/flash.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/espsim
	node tests/e2e/script-editor.test.mjs $(BUILD)/vantrel-devhost
	node tests/e2e/shell.test.mjs $(BUILD)/vantrel-devhost $(BUILD)/radiosim

# The real window under Xvfb.
test-smoke: build
	tests/e2e/window_smoke.sh $(BUILD)/vantrel $(BUILD)/smoke

# Every system file the builds read comes from a package that scripts/packages.txt installs;
# and the check itself notices a package taken out of the list.
test-packages: build build-asan
	scripts/check-packages $(BUILD) $(ASAN_BUILD)
	grep -vx libprotobuf-dev scripts/packages.txt > $(BUILD)/packages-without-one.txt
	scripts/check-packages --packages $(BUILD)/packages-without-one.txt $(BUILD) > $(BUILD)/check-without-one.txt; \
	  grep -q '^  libprotobuf-dev ' $(BUILD)/check-without-one.txt || \
	  { echo "check-packages did not notice a package missing from the list"; exit 1; }

# The page at scale against a simulated radio with 1000 nodes, and the window's first draw; it
# prints figures and ratios (not part of `make test`).
bench-page: build
	node bench/page/page_bench.mjs $(BUILD)

test: test-packages test-cpp test-asan test-ui test-e2e test-smoke

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Quick start: `make test` installs what is missing, configures, builds and runs every test;
# `make demo` builds and shows the system at work.
BUILD   ?= build
TSAN    ?= build-tsan
RELEASE ?= build-release
JOBS    ?= $(shell nproc)
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: all deps configure build release test fuzz demo tsan clean

all: build

deps:
	@scripts/install-deps.sh deps.txt

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=address,undefined $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The optimised configuration (NDEBUG) that benchmarks measure; `make test` builds it too but
# runs the tests only in $(BUILD).
$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

release: $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

test: deps
	$(MAKE) build
	cmake --build $(BUILD) --target install-vesk
	$(MAKE) release
	scripts/run-fuzz.sh $(FUZZ_SECONDS)
	scripts/run-tests.sh $(BUILD) $(JOBS)

# The one-machine part, then the multi-host part (skipped, saying why, where this machine
# cannot make network namespaces).
demo: deps
	$(MAKE) build
	cmake --build $(BUILD) --target install-vesk
	scripts/demo.sh $(BUILD)
	scripts/demo-hosts.sh $(BUILD)

# Every fuzz target for FUZZ_SECONDS seconds.
fuzz: deps
	scripts/run-fuzz.sh $(FUZZ_SECONDS)

# Threaded tests under ThreadSanitizer; not part of `make test`.
tsan: deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp $(TSAN_OPTIONS)" ctest --output-on-failure -j $(JOBS) -L threads

clean:
	rm -rf $(BUILD) $(TSAN) $(RELEASE)

# The two commands of the README: `make run` and `make test`. Both do the whole set-up.
# ARCH=aarch64 cross-builds for 64-bit Arm Linux into build-aarch64/ and runs the tests under
# qemu-aarch64.
SANITIZE ?= 0
ARCH ?= native
ifeq ($(filter native aarch64,$(ARCH)),)
$(error unknown ARCH=$(ARCH): the targets are native (the default) and aarch64)
endif
ifeq ($(ARCH),aarch64)
ifneq ($(SANITIZE),0)
$(error the aarch64 cross build has no sanitizer builds: use SANITIZE=$(SANITIZE) without ARCH=aarch64)
endif
BUILD ?= build-aarch64
# run.sh and the comparison scripts run the target's programs through it.
export NEMBRA_EMULATOR := qemu-aarch64
else ifeq ($(SANITIZE),1)
BUILD ?= build-san
# clang 14's LeakSanitizer crashes while scanning the thread-local storage of libraries a process
# dlopens (the library, the stand-in driver) on this glibc; heap, stack and global roots are still
# scanned.
export LSAN_OPTIONS := use_tls=0:suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
# ThreadSanitizer sees only synchronisation it instruments: the partitioner's tests spread their
# pieces over plain threads, and the driver's team of threads is compiled into its own test, while
# the rest run on oneTBB (not instrumented), so only they run here.
TEST_BUILD := --target partitioner_test --target partitioner_shapes_test --target partitioner_refine_test \
  --target cpu_driver_team_test
TEST_SELECT := -R '^(Partitioner|Team\.)'
export TSAN_OPTIONS := halt_on_error=1
else
BUILD ?= build
endif
JOBS ?= $(shell nproc)
export LD_LIBRARY_PATH := $(CURDIR)/$(BUILD)/driver

.PHONY: all setup build run test compare fuzz bench clean

all: build

setup:
	@bash scripts/setup.sh $(BUILD) $(SANITIZE) $(ARCH)

build: setup
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: setup
	@cmake --build $(BUILD) -j $(JOBS) $(TEST_BUILD)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(TEST_SELECT)

# The two targets' results side by side: builds build/ and build-aarch64/, then requires the same
# instances, partitions and printed results from both hosts.
compare:
	@$(MAKE) --no-print-directory build ARCH=native SANITIZE=0 BUILD=build
	@$(MAKE) --no-print-directory build ARCH=aarch64 SANITIZE=0 BUILD=build-aarch64
	@NEMBRA_EMULATOR=qemu-aarch64 bash scripts/compare-targets.sh build build-aarch64

fuzz: setup
	@cmake --build $(BUILD) -j $(JOBS) --target fuzz
	@bash scripts/fuzz.sh $(BUILD)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf build build-san build-tsan build-aarch64

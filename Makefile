# The two commands of the README: `make run` and `make test`. Both do the whole set-up.
SANITIZE ?= 0
ifeq ($(SANITIZE),1)
BUILD ?= build-san
# clang 14's LeakSanitizer crashes while scanning the thread-local storage of libraries a process
# dlopens (the library, the stand-in driver) on this glibc; heap, stack and global roots are still
# scanned.
export LSAN_OPTIONS := use_tls=0:suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
# ThreadSanitizer sees only synchronisation it instruments: the partitioner's tests spread their
# pieces over plain threads, while the rest run on oneTBB (not instrumented), so only they run here.
TEST_BUILD := --target partitioner_test partitioner_refine_test
TEST_SELECT := -R '^Partitioner'
export TSAN_OPTIONS := halt_on_error=1
else
BUILD ?= build
endif
JOBS ?= $(shell nproc)
export LD_LIBRARY_PATH := $(CURDIR)/$(BUILD)/driver

.PHONY: all setup build run test fuzz bench clean

all: build

setup:
	@bash scripts/setup.sh $(BUILD) $(SANITIZE)

build: setup
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: setup
	@cmake --build $(BUILD) -j $(JOBS) $(TEST_BUILD)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(TEST_SELECT)

fuzz: setup
	@cmake --build $(BUILD) -j $(JOBS) --target fuzz
	@bash scripts/fuzz.sh $(BUILD)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf build build-san build-tsan

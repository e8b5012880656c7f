# The two entry points are `make run` and `make test`; both install what is missing first.
BUILD_DIR ?= build
SAN_DIR   ?= build-sanitize
TSAN_DIR  ?= build-tsan
JOBS      ?= $(shell nproc)
CONFIG    ?= conf/config.yaml

.PHONY: deps configure build test run bench check-includes test-sanitize test-tsan format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# `make test SANITIZE=address` (with undefined-behaviour checks) or `SANITIZE=thread` runs the suite in that
# sanitizer's own tree instead, as `make test-sanitize` or `make test-tsan` do; `TESTS=<regex>` narrows any
# of them to the matching tests. Plain `make test` builds and runs only the ordinary tree.
SANITIZE  ?=
TESTS     ?=
CTEST_PICK = $(if $(TESTS),-R '$(TESTS)')

ifeq ($(SANITIZE),)
test: build
	@bash scripts/check-layers.sh
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_PICK)
else ifeq ($(SANITIZE),address)
test: test-sanitize
else ifeq ($(SANITIZE),thread)
test: test-tsan
else
$(error SANITIZE is address or thread, not '$(SANITIZE)')
endif

run: build
	@./$(BUILD_DIR)/korvel --config $(CONFIG)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

# Every header under src parsed alone; a separate target, since on two cores it costs several minutes.
check-includes: deps
	@JOBS=$(JOBS) bash scripts/check-includes.sh

test-sanitize: deps
	@cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS)
	@cd $(SAN_DIR) && LSAN_OPTIONS="suppressions=$(CURDIR)/scripts/lsan.supp" UBSAN_OPTIONS="print_stacktrace=1" \
		ctest --output-on-failure -j $(JOBS) $(CTEST_PICK)

# oneTBB comes uninstrumented, so the races it orders are hidden by scripts/tsan.supp; our code is not.
# The data-heavy compaction and index tests run ten times slower or more here, hence the long timeout.
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TSAN=ON -DKORVEL_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp history_size=7 halt_on_error=1 second_deadlock_stack=1 die_after_fork=0" \
		ctest --output-on-failure --timeout 3600 -j $(JOBS) $(CTEST_PICK)

format:
	@find src tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR)

# Runbolt: `make run` builds everything and serves on :8080; `make test` runs every test suite.
# Both install what is missing first (Debian 12, as root).

BUILD      ?= build
BUILD_SAN  ?= build-asan
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
DIST       := backend/internal/assets/dist/index.html
CMAKE_ARGS ?=

.PHONY: run test bench setup setup-test setup-bench frontend server backend unit blackbox frontend-test e2e sanitize tsan fuzz fuzz-long format format-check clean

run: setup frontend server
	./$(BUILD)/backend/runbolt

test: setup-test format-check frontend backend unit blackbox frontend-test e2e sanitize tsan fuzz
	@echo "All test suites passed."

# Side-by-side figures against nginx and a bare SQLite loop; not part of the tests.
bench: setup-bench frontend server
	RUNBOLT_BIN=$(CURDIR)/$(BUILD)/backend/runbolt bench/run.sh

setup:
	@scripts/setup.sh run

setup-test:
	@scripts/setup.sh test

setup-bench:
	@scripts/setup.sh bench

frontend/node_modules/.package-lock.json: frontend/package-lock.json frontend/package.json
	cd frontend && npm ci --no-audit --no-fund
	@touch $@

frontend: frontend/node_modules/.package-lock.json
	cd frontend && npm run build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

server: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS) --target runbolt

backend: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS)

unit: backend
	ctest --test-dir $(BUILD) --output-on-failure -E '^blackbox$$' -j$(JOBS)

blackbox: backend
	ctest --test-dir $(BUILD) --output-on-failure -R '^blackbox$$'

frontend-test: frontend/node_modules/.package-lock.json
	cd frontend && npm test

e2e: frontend backend
	cd frontend && RUNBOLT_BIN=$(CURDIR)/$(BUILD)/backend/runbolt npm run e2e

# Address and undefined-behaviour sanitizers over the unit tests and the black-box suite.
sanitize:
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUNBOLT_SANITIZE=address,undefined
	cmake --build $(BUILD_SAN) -j$(JOBS)
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=0 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure

# Thread sanitizer over the concurrent paths: the log, the store, the rate limiter, the server and the
# service with its sweeper in-process, then the real executable under parallel creates,
# deletes, rate-limited clients, bad input, and connections closed by deadlines, caps and
# descriptor pressure.
TSAN_BLACKBOX = test_scripts.ScriptLifeTest.test_concurrent_creates_get_distinct_ids_that_read_back \
  test_scripts.ScriptLifeTest.test_parallel_deletes_with_the_token_succeed_once \
  test_ratelimit test_badinput test_deadlines

tsan:
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUNBOLT_SANITIZE=thread
	cmake --build $(BUILD_TSAN) -j$(JOBS) --target test_log test_store test_middleware test_httpd test_service runbolt
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD_TSAN) --output-on-failure -R 'unit_(log|store|middleware|httpd|service)'
	cd tests/blackbox && TSAN_OPTIONS=halt_on_error=1 RUNBOLT_BIN=$(CURDIR)/$(BUILD_TSAN)/backend/runbolt \
	  python3 -m unittest -v $(TSAN_BLACKBOX)

# The libFuzzer targets (clang, ASan + UBSan): a short run of each on its seed corpus; fuzz-long
# gives each a million executions.
fuzz:
	scripts/fuzz.sh

fuzz-long:
	scripts/fuzz.sh 1000000

CXX_SOURCES = $(shell git ls-files 'backend/*.cpp' 'backend/*.hpp' 2>/dev/null || find backend -name '*.[ch]pp')

format:
	clang-format -i $(CXX_SOURCES)

format-check:
	clang-format --dry-run -Werror $(CXX_SOURCES)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) build-fuzz

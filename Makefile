# make run ARGS="..."  installs what is missing, builds the release programs and runs the launcher.
# make test            installs what is missing, builds with sanitizers and runs the whole suite.
# make test-tsan       the whole suite under ThreadSanitizer (build-tsan); slower, not part of make test or CI.
# make bench           builds the release core with test hooks and the floor program, installs the
#                      bench peers (bench/package-lock.json), then prints and writes bench/RESULTS.md.
#                      A quick run: make bench BENCH_ARGS="--idle=5 --settle=10 --spaced=none"
#                      (it writes bench/RESULTS-quick.md instead).
#                      Neither CI nor make test runs it.
JOBS ?= $(shell nproc)
ARGS ?=
BENCH_ARGS ?=

.PHONY: deps build run test build-test build-tsan test-tsan bench clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

run: build
	./build/bin/launcher $(ARGS)

build-test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON \
	      -DQUORVANE_TEST_HOOKS=ON -DQUORVANE_TESTS=ON
	cmake --build build-test -j $(JOBS)

test: build-test
	cd build-test && ctest --output-on-failure -j $(JOBS) --timeout 600

build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE_THREAD=ON \
	      -DQUORVANE_TEST_HOOKS=ON -DQUORVANE_TESTS=ON
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TEST_HOOKS=ON -DQUORVANE_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target Quorvane-core-testhooks bench-floor
	@cd bench && if [ ! -f node_modules/.install-stamp ] || ! cmp -s package-lock.json node_modules/.install-stamp; then \
	  echo "bench: installing the bench peers"; \
	  npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.install-stamp; fi
	@# A thousand receivers need a few thousand descriptors in the core and in the driver.
	ulimit -n "$$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true; \
	  node bench/run.js --build=build-bench $(BENCH_ARGS)

clean:
	rm -rf build build-test build-tsan build-bench

# make run ARGS="..."  installs what is missing, builds the release programs and runs the launcher.
# make test            installs what is missing, builds with sanitizers and runs the whole suite.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps build run test build-test clean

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

clean:
	rm -rf build build-test

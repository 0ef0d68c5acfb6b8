# make run   - install dependencies, release build, run controller in the foreground
# make test  - install dependencies, sanitizer build, run every test
# make bench - install dependencies, release build with benchmarks, run them
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps build run test bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

run: build
	./build/cmd/trellanapp/controller

test: deps
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON
	cmake --build build-bench -j $(JOBS)
	./bench/run build-bench

clean:
	rm -rf build build-test build-bench

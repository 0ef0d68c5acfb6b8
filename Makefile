# make run   - install dependencies, release build, run controller in the foreground
# make test  - install dependencies, sanitizer build, run every test
# make test-tsan - install dependencies, ThreadSanitizer build of the
#              concurrent parts, run their tests
# make bench - install dependencies, release build with benchmarks, run them
# make bench-lua - release luarun timed against lua5.4 over bench/scripts: core programs and library scripts apart
# make demo  - controller beside the fake platform, which pushes a sample edge app and prints what comes back
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# The sanitizer build: light optimisation and line tables only keep the
# Beast-heavy translation units within a few GB and minutes each. Assertions
# stay on: ours and the libraries' (Boost, protobuf) check the tests too.
TEST_OPT := -O1 -g1
# The tests of the parts that share data between threads: the actor runtime,
# the link, the outbox and the OPC UA client (ctest labels: binary names).
TSAN_TESTS := base_test dunmarrow_actor_test transport_test outbox_test opcua_client_test opcua_fake_server_test
empty :=
TSAN_LABELS := $(subst $(empty) $(empty),|,$(TSAN_TESTS))

.PHONY: deps build run test test-tsan bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

run: build
	./build/cmd/trellanapp/controller

test: deps
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_OPT)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TEST_OPT)"
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS) --timeout 600

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE_THREAD=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_OPT)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TEST_OPT)"
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 600 -L '^($(TSAN_LABELS))$$'

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON
	cmake --build build-bench -j $(JOBS)
	./bench/run build-bench

.PHONY: bench-lua
bench-lua: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target luarun
	./bench/lua-compare --out bench/results/lua-compare.txt build/tools/luarun/luarun

# The fake platform (tests/fakeplatform/demo.cpp) starts controller itself.
.PHONY: demo
demo: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target controller fake_platform_demo
	./build/tests/fakeplatform/fake_platform_demo ./build/cmd/trellanapp/controller $(DEMO_ARGS)

clean:
	rm -rf build build-test build-tsan build-bench

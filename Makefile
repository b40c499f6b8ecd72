# Front end: `make test` is what CI runs, `make run` the main job: the hosted
# firmware boots from the embedded iSCSI test target (fwhost iscsi-boot).
JOBS ?= $(shell nproc)
HOST_BUILD := build/host
SAN_BUILD := build/sanitize
AARCH64_BUILD := build/aarch64
FUZZ_BUILD := build/fuzz
# Seconds each fuzz program runs in `make fuzz`, and in `make test`.
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 5
# Seconds of each run in `make bench`, and how many runs of each the
# median is taken from.
BENCH_SECONDS ?= 5
BENCH_ROUNDS ?= 3
# The loopback port of make bench's tgtd (empty: a free one).
BENCH_PORT ?=
# Minutes of `make soak` (a decimal number).
SOAK_MINUTES ?= 10
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps cross-deps host sanitize aarch64 fuzzers images test test-aarch64 fuzz run bench soak clean

all: host

deps:
	bash tools/install-deps.sh

host: deps
	cmake -S . -B $(HOST_BUILD) $(CMAKE_FLAGS)
	cmake --build $(HOST_BUILD) -j $(JOBS)

cross-deps: deps
	bash tools/install-cross-deps.sh

sanitize: deps
	cmake -S . -B $(SAN_BUILD) $(CMAKE_FLAGS) -DSANITIZE=ON -DBUILD_IMAGES=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The fuzz programs alone (clang, libFuzzer and sanitizers), in a build of
# their own that holds nothing else.
fuzzers: deps
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DFUZZ=ON -DBUILD_IMAGES=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFUZZ_TEST_SECONDS=$(FUZZ_TEST_SECONDS)
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

# The AArch64 PE images alone.
images: deps
	cmake -S . -B $(HOST_BUILD) $(CMAKE_FLAGS)
	cmake --build $(HOST_BUILD) --target images -j $(JOBS)

test: host sanitize fuzzers
	ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

# Every fuzz program for FUZZ_SECONDS on its seeds, JOBS at a time. New
# inputs and findings land in $(FUZZ_BUILD)/*/fuzz-work/, never in the seeds;
# FUZZ_OPTIONS passes libFuzzer options on (e.g. -use_value_profile=1).
fuzz: fuzzers
	xargs -P $(JOBS) -L 1 bash cmake/run-fuzz.sh $(FUZZ_SECONDS) < $(FUZZ_BUILD)/fuzz-programs.txt

# The same tests cross-built for AArch64 Linux and run under qemu-user, the
# integration tests a second time with the AArch64 PE images; not part of
# `make test`.
aarch64: cross-deps
	cmake -S . -B $(AARCH64_BUILD) $(CMAKE_FLAGS) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
	cmake --build $(AARCH64_BUILD) -j $(JOBS)

test-aarch64: aarch64
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure -j $(JOBS) --timeout 300

# The PE images that ship, built for this machine's architecture.
PE_ARCH := $(if $(filter aarch64 arm64,$(shell uname -m)),aarch64,x64)

# Only fwhost, the host images it loads by default and this machine's PE
# images are built; ./fwhost is left in the checkout for the README's
# commands.
run: deps
	cmake -S . -B $(HOST_BUILD) $(CMAKE_FLAGS) -DBUILD_IMAGES=ON
	cmake --build $(HOST_BUILD) --target fwhost images_$(PE_ARCH) -j $(JOBS)
	ln -sfn $(HOST_BUILD)/tools/fwhost/fwhost fwhost
	./fwhost iscsi-boot --images $(HOST_BUILD)/images-$(PE_ARCH)

# fwhost bench and libiscsi's iscsi-perf (the yardstick, installed here
# only) taking turns against a tgtd that the script starts on loopback with
# a LUN in RAM: 4 KiB, 64 KiB and 1 MiB, queue depth 1, BENCH_ROUNDS runs
# of each; not part of `make test`.
bench: host
	bash tools/install-deps.sh libiscsi-bin
	BENCH_PORT=$(BENCH_PORT) BENCH_IMAGES=$(HOST_BUILD)/images-$(PE_ARCH) BENCH_HOST_IMAGES=$(HOST_BUILD)/images-host \
	  bash tools/bench.sh $(HOST_BUILD)/tools/fwhost/fwhost $(BENCH_SECONDS) $(BENCH_ROUNDS)

# The soak that `make test` runs for a minute, for SOAK_MINUTES: fwhost soak
# against a tgtd of the test's own through fwhost's fault injector (resets,
# half-closes, stalls, a restarting target), with tgtd itself killed by its
# pid and started again once in every two minutes; not part of `make test`.
soak: host
	FWHOST_SOAK_SECONDS=$$(awk 'BEGIN { printf "%d", $(SOAK_MINUTES) * 60 }') \
	  $(HOST_BUILD)/tools/fwhost/fwhost_soak_tests --gtest_filter='FwhostSoak.AgainstTgtd*'

clean:
	rm -rf build

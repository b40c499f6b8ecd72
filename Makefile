# Front end: `make test` is what CI runs, `make run` the demonstration.
JOBS ?= $(shell nproc)
HOST_BUILD := build/host
SAN_BUILD := build/sanitize
AARCH64_BUILD := build/aarch64
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps cross-deps host sanitize aarch64 images test test-aarch64 run clean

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

# The AArch64 PE images alone.
images: deps
	cmake -S . -B $(HOST_BUILD) $(CMAKE_FLAGS)
	cmake --build $(HOST_BUILD) --target images -j $(JOBS)

test: host sanitize
	ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The same tests cross-built for AArch64 Linux and run under qemu-user; not
# part of `make test`.
aarch64: cross-deps
	cmake -S . -B $(AARCH64_BUILD) $(CMAKE_FLAGS) -DBUILD_IMAGES=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
	cmake --build $(AARCH64_BUILD) -j $(JOBS)

test-aarch64: aarch64
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure -j $(JOBS) --timeout 300

run: host
	$(HOST_BUILD)/tools/efi-run $(HOST_BUILD)/images-host

clean:
	rm -rf build

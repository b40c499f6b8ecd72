# Front end: `make test` is what CI runs, `make run` the demonstration.
JOBS ?= $(shell nproc)
HOST_BUILD := build/host
SAN_BUILD := build/sanitize
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps host sanitize images test run clean

all: host

deps:
	bash tools/install-deps.sh

host: deps
	cmake -S . -B $(HOST_BUILD) $(CMAKE_FLAGS)
	cmake --build $(HOST_BUILD) -j $(JOBS)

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

run: host
	$(HOST_BUILD)/tools/efi-run $(HOST_BUILD)/images-host

clean:
	rm -rf build

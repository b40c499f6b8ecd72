# Cross build of the hosted platform and its tests for AArch64 Linux, run on
# this machine through the user-mode emulator (ctest and test discovery call
# it for every test program).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-aarch64 without -L: the emulator then takes the multiarch loader and
# libraries under /usr/lib/aarch64-linux-gnu consistently; mixing in the
# cross tree's loader leaves pthread_create spinning. The wrapper lets a
# test re-execute itself.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64-run.sh)

set(GTest_DIR /usr/lib/aarch64-linux-gnu/cmake/GTest CACHE PATH "arm64 GoogleTest")

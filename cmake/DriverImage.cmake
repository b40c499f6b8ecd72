# A driver image for the hosted platform: a shared object that carries its
# own copy of the support library, entered through DriverImageEntry. Tests of
# the driver's sources (*_test.cpp beside them) link the same sources into a
# test program together with the library. Sources named after the directory
# come from another driver's directory and are linked into this image too
# (their tests run with that driver's).
set(HOST_IMAGE_DIR ${PROJECT_BINARY_DIR}/images-host)

function(add_driver_image name dir)
  collect_sources(srcs tests ${dir})
  list(APPEND srcs ${ARGN})
  set_property(GLOBAL APPEND PROPERTY DRIVER_IMAGES ${name})
  set_property(GLOBAL PROPERTY DRIVER_SOURCES_${name} ${srcs})
  add_library(${name}_code STATIC ${srcs})
  target_compile_options(${name}_code PRIVATE ${FREESTANDING_FLAGS})
  target_link_libraries(${name}_code PUBLIC supportlib)

  add_library(${name} MODULE ${srcs})
  target_compile_options(${name} PRIVATE ${FREESTANDING_FLAGS})
  target_link_libraries(${name} PRIVATE supportlib)
  # -Bsymbolic keeps every reference inside the image; the image imports
  # nothing from the process but the C library's memcpy and memset.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL -Wl,-z,defs)
  # The debug sections compressed (debuggers and the sanitizers' symbolizer
  # read them so): each load copies the whole file into the image's own
  # memory file, and they were five sixths of it.
  target_link_options(${name} PRIVATE -Wl,--compress-debug-sections=zlib)
  # With the debug information in .dwo files (outside the sanitizer builds)
  # the compiler still writes name indexes for a debugger into the image, a
  # third of what is left of it: they only speed up a debugger's start, and
  # every load copies them.
  if(NOT SANITIZE AND NOT FUZZ AND CMAKE_OBJCOPY)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.debug_gnu_pubnames --remove-section=.debug_gnu_pubtypes
              $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${HOST_IMAGE_DIR})

  add_test_program(${name}_tests SOURCES ${tests} LIBS ${name}_code testsupport)
  add_fuzz_programs(${dir} LIBS ${name}_code fuzzsupport)
endfunction()

# The PE32+ images built for the machine the tests run on: X64 on x86-64,
# AArch64 in the AArch64 Linux build (run under the emulator).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(PE_IMAGE_ARCH aarch64)
else()
  set(PE_IMAGE_ARCH x64)
endif()
set(PE_IMAGE_DIR ${PROJECT_BINARY_DIR}/images-${PE_IMAGE_ARCH})

# The integration tests of a test program that load the drivers as images
# (a gtest filter) run a second time with the PE images that ship instead
# of the host shared objects, as TEST.pe-ARCH. Only where the images are
# built and the test program is not sanitized: the sanitizers cannot see
# inside a PE image, and the first run is where they look inside the driver.
function(add_pe_image_runs target filter)
  if(NOT TARGET ${target} OR NOT BUILD_IMAGES OR SANITIZE OR FUZZ)
    return()
  endif()
  gtest_discover_tests(${target} TEST_SUFFIX ".pe-${PE_IMAGE_ARCH}" TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DRIVER_IMAGE_DIR=${PE_IMAGE_DIR}" TIMEOUT ${TEST_TIMEOUT} LABELS pe-image)
  add_dependencies(${target} images)
endfunction()

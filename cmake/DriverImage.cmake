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
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${HOST_IMAGE_DIR})

  add_test_program(${name}_tests SOURCES ${tests} LIBS ${name}_code testsupport)
  add_fuzz_programs(${dir} LIBS ${name}_code fuzzsupport)
endfunction()

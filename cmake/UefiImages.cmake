# The PE32+ driver images, built from the same sources as the hosted shared
# objects with clang for the UEFI targets (LLP64, Microsoft ABI) and
# lld-link: AArch64, the product, and X64 from the same sources because it
# costs one more compile of each file. This build is what proves the driver
# code freestanding: no hosted header, no global constructors, no imports.
find_program(UEFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(UEFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# One section per function and datum, so /opt:ref leaves in each image only
# what its entry reaches (VlanConfigUi carries no pop-up box, say); every
# reference of every object must still resolve, so the freestanding proof
# covers the whole library.
set(UEFI_COMMON_FLAGS
  -std=c++20 -O2
  -ffreestanding -nostdinc -fno-exceptions -fno-rtti -fno-stack-protector
  -fshort-wchar -mno-stack-arg-probe -fno-ms-compatibility
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror=global-constructors -Werror=return-type
  -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR})

file(GLOB UEFI_IMAGE_ONLY_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/*/*_image.cpp)
get_property(UEFI_DRIVER_NAMES GLOBAL PROPERTY DRIVER_IMAGES)

# Compiles one source for an architecture; returns the object's path.
function(uefi_compile out_obj arch triple src)
  set(archflags "")
  if(arch STREQUAL "x64")
    # Firmware interrupt handlers run on the caller's stack.
    set(archflags -mno-red-zone)
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
  set(obj ${PROJECT_BINARY_DIR}/images-${arch}/obj/${rel}.obj)
  get_filename_component(objdir ${obj} DIRECTORY)
  file(MAKE_DIRECTORY ${objdir})
  add_custom_command(OUTPUT ${obj}
    COMMAND ${UEFI_CLANGXX} --target=${triple} ${archflags} ${UEFI_COMMON_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src} DEPFILE ${obj}.d
    COMMENT "${arch} ${rel}" VERBATIM)
  set(${out_obj} ${obj} PARENT_SCOPE)
endfunction()

# All three driver images for one architecture; returns the .efi paths.
function(uefi_images out_images arch triple)
  set(dir ${PROJECT_BINARY_DIR}/images-${arch})
  set(libobjs "")
  foreach(src ${LIB_SOURCES} ${UEFI_IMAGE_ONLY_SOURCES})
    uefi_compile(obj ${arch} ${triple} ${src})
    list(APPEND libobjs ${obj})
  endforeach()
  set(images "")
  foreach(name ${UEFI_DRIVER_NAMES})
    get_property(srcs GLOBAL PROPERTY DRIVER_SOURCES_${name})
    set(objs "")
    foreach(src ${srcs})
      uefi_compile(obj ${arch} ${triple} ${src})
      list(APPEND objs ${obj})
    endforeach()
    set(efi ${dir}/${name}.efi)
    add_custom_command(OUTPUT ${efi}
      COMMAND ${UEFI_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:DriverImageEntry
              /nodefaultlib /Brepro /opt:ref /map:${dir}/${name}.map
              /out:${efi} ${objs} ${libobjs}
      DEPENDS ${objs} ${libobjs}
      COMMENT "Linking ${arch} image ${name}.efi" VERBATIM)
    list(APPEND images ${efi})
  endforeach()
  set(${out_images} ${images} PARENT_SCOPE)
endfunction()

uefi_images(AARCH64_IMAGES aarch64 aarch64-unknown-windows)
uefi_images(X64_IMAGES x64 x86_64-unknown-windows)
add_custom_target(images ALL DEPENDS ${AARCH64_IMAGES} ${X64_IMAGES})
# One architecture's images alone (make run builds only the set it loads).
add_custom_target(images_aarch64 DEPENDS ${AARCH64_IMAGES})
add_custom_target(images_x64 DEPENDS ${X64_IMAGES})

add_executable(pe_image_tests ${PROJECT_SOURCE_DIR}/tools/peimage/PeImage_test.cpp)
target_compile_definitions(pe_image_tests PRIVATE UEFI_IMAGE_ROOT="${PROJECT_BINARY_DIR}")
target_link_libraries(pe_image_tests PRIVATE hostedplatform GTest::gtest GTest::gtest_main)
add_dependencies(pe_image_tests images)
gtest_discover_tests(pe_image_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

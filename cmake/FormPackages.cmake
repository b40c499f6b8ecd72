# Form packages: each form set is written as a small description (*.form)
# and compiled at build time by ifrgen into a header and a source holding
# its string and forms packages. A malformed description stops the build
# with the file, line and form set named.
add_library(ifrgen_lib STATIC ${PROJECT_SOURCE_DIR}/tools/ifrgen/IfrGen.cpp)
target_include_directories(ifrgen_lib PUBLIC ${PROJECT_SOURCE_DIR})
# The generator runs on the build machine; it needs no sanitizer to do so.
add_executable(ifrgen ${PROJECT_SOURCE_DIR}/tools/ifrgen/ifrgen.cpp)
target_link_libraries(ifrgen PRIVATE ifrgen_lib)

add_test_program(ifrgen_tests SOURCES ${PROJECT_SOURCE_DIR}/tools/ifrgen/IfrGen_test.cpp LIBS ifrgen_lib)

# add_form_package(<out-var> <description>): the generated source is put in
# <out-var> (to be listed among a target's sources); its header,
# <Stem>Packages.h, lies in FORM_PACKAGE_DIR, which such a target adds to
# its includes. target_form_package(<target> <description>) does both for a
# target (both of a driver's targets, its image and its code library, may
# name the same description).
set(FORM_PACKAGE_DIR ${PROJECT_BINARY_DIR}/form-packages)
function(add_form_package out description)
  get_filename_component(stem ${description} NAME_WE)
  set(header ${FORM_PACKAGE_DIR}/${stem}Packages.h)
  set(source ${FORM_PACKAGE_DIR}/${stem}Packages.cpp)
  get_property(done GLOBAL PROPERTY FORM_PACKAGE_RULE_${stem})
  if(NOT done)
    set_property(GLOBAL PROPERTY FORM_PACKAGE_RULE_${stem} TRUE)
    add_custom_command(OUTPUT ${header} ${source}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${FORM_PACKAGE_DIR}
      COMMAND ifrgen ${description} ${header} ${source}
      DEPENDS ifrgen ${description}
      COMMENT "Form packages from ${description}"
      VERBATIM)
    add_custom_target(form_packages_${stem} DEPENDS ${header} ${source})
  endif()
  set(${out} ${source} PARENT_SCOPE)
endfunction()

function(target_form_package target description)
  add_form_package(source ${description})
  get_filename_component(stem ${description} NAME_WE)
  target_sources(${target} PRIVATE ${source})
  target_include_directories(${target} PRIVATE ${FORM_PACKAGE_DIR})
  add_dependencies(${target} form_packages_${stem})
endfunction()
target_compile_definitions(ifrgen_tests PRIVATE PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_definitions(ifrgen_tests PRIVATE PROJECT_BUILD_DIR="${PROJECT_BINARY_DIR}")
# A cross build runs the generator through its emulator, as ctest runs the tests.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " IFRGEN_EMULATOR)
target_compile_definitions(ifrgen_tests PRIVATE IFRGEN_EMULATOR="${IFRGEN_EMULATOR}")
add_dependencies(ifrgen_tests ifrgen)

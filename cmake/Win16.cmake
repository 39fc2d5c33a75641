# Helpers shared by every folder of the suite.
#
#   win16_program(NAME [RC file.rc] SOURCES src...)   a program in build/bin linking the platform layer;
#                                                      its --help text is NAME.usage beside the CMakeLists
#                                                      or beside its first source
#   win16_test(NAME SOURCES src... [LIBS lib...])      a GoogleTest executable registered with CTest;
#                                                      LIBS defaults to the whole platform layer (win16),
#                                                      a module's own tests name just win16_<module>
#
# Tests find the programs through WIN16_BIN_DIR; each test process gets a private HOME and
# prefix from the test main (platform/testing), never the user's own.

set(WIN16_TEST_DIR ${CMAKE_BINARY_DIR}/tests)

function(win16_program name)
  cmake_parse_arguments(P "" "RC" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE win16 ${P_LIBS})
  if(TARGET win16_main)
    target_link_libraries(${name} PRIVATE win16_main)
    win16_program_usage(${name} ${P_SOURCES})
  endif()
  if(P_RC)
    if(COMMAND win16_add_resources)
      win16_add_resources(${name} ${P_RC})
    else()
      message(WARNING "${name}: resources ${P_RC} not built (no resource compiler yet)")
    endif()
  endif()
endfunction()

# The program's name and usage text for main()'s --version and --help, from NAME.usage (a plain
# text file; a program without one gets a one-line usage).
function(win16_program_usage name first_source)
  get_filename_component(source_dir "${first_source}" DIRECTORY)
  set(text "usage: ${name}\n")
  foreach(dir ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source_dir})
    if(EXISTS ${dir}/${name}.usage)
      file(READ ${dir}/${name}.usage text)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/${name}.usage)
      break()
    endif()
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}.usage.cpp)
  file(CONFIGURE OUTPUT ${generated} CONTENT [==[
// Generated from @name@.usage: the program's name and usage for --version and --help.
#include "win16/cli/ProgramUsage.h"

const char* win16::cli::program_name() { return "@name@"; }
const char* win16::cli::program_usage() { return R"usage(@text@)usage"; }
]==] @ONLY)
  target_sources(${name} PRIVATE ${generated})
  target_link_libraries(${name} PRIVATE win16_cli)
endfunction()

function(win16_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${WIN16_TEST_DIR})
  if(NOT T_LIBS)
    set(T_LIBS win16)
  endif()
  target_link_libraries(${name} PRIVATE win16_headers win16_testing win16_test_main ${T_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "WIN16_BIN_DIR=${CMAKE_BINARY_DIR}/bin;WIN16_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               TIMEOUT 300)
endfunction()

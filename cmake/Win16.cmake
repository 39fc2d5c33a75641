# Helpers shared by every folder of the suite.
#
#   win16_program(NAME [RC file.rc] SOURCES src...)   a program in build/bin linking the platform layer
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
  endif()
  if(P_RC)
    if(COMMAND win16_add_resources)
      win16_add_resources(${name} ${P_RC})
    else()
      message(WARNING "${name}: resources ${P_RC} not built (no resource compiler yet)")
    endif()
  endif()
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

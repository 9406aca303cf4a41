# tavro_library(NAME SOURCES files... [DEPS targets...] [PUBLIC_DEPS targets...])
# A static library of our own code: includes from src/, warnings as errors.
function(tavro_library name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE tavro_warnings ${T_DEPS} PUBLIC ${T_PUBLIC_DEPS})
endfunction()

# Sources for the running OS from a folder holding per-OS implementations.
function(tavro_os_sources out dir)
  if(WIN32)
    file(GLOB s CONFIGURE_DEPENDS ${dir}/win/*.cpp)
  elseif(APPLE)
    file(GLOB s CONFIGURE_DEPENDS ${dir}/posix/*.cpp ${dir}/mac/*.cpp ${dir}/mac/*.mm)
  else()
    file(GLOB s CONFIGURE_DEPENDS ${dir}/posix/*.cpp ${dir}/linux/*.cpp)
  endif()
  set(${out} ${s} PARENT_SCOPE)
endfunction()

# tavro_test(NAME SOURCES files... DEPS targets...): one GoogleTest binary registered with CTest.
function(tavro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tavro_warnings tavro_testing ${T_DEPS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit)
endfunction()

# tavro_node_test(NAME SCRIPT file LABELS labels... TIMEOUT s ENV vars... [SERIAL]): a script
# run with `node --test`, registered with CTest; without node it is left out with a warning.
function(tavro_node_test name)
  cmake_parse_arguments(T "SERIAL" "SCRIPT;TIMEOUT" "LABELS;ENV" ${ARGN})
  find_program(NODE_PROGRAM node)
  if(NOT NODE_PROGRAM)
    message(WARNING "node not found: ${name} is not registered")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${NODE_PROGRAM} --test ${T_SCRIPT})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                          ENVIRONMENT "${T_ENV}")
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# cmake -DTOOL=radaduv-tool -DOUT=catalogue.json -DHOME_DIR=dir -P catalogue.cmake
# The console's tool catalogue is what the built radaduv-tool lists, checked for the shape
# the console reads: an array of {name, requires_confirmation, description}.
file(MAKE_DIRECTORY "${HOME_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${HOME_DIR} XDG_CONFIG_HOME=${HOME_DIR}/config
          XDG_DATA_HOME=${HOME_DIR}/data ASAN_OPTIONS=detect_leaks=0 ${TOOL} --list
  OUTPUT_VARIABLE out
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "radaduv-tool --list failed (${rc})")
endif()
string(JSON count ERROR_VARIABLE err LENGTH "${out}")
if(err OR count EQUAL 0)
  message(FATAL_ERROR "radaduv-tool --list did not print a list of tools: ${err}")
endif()
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  foreach(key name requires_confirmation description)
    string(JSON type ERROR_VARIABLE err TYPE "${out}" ${i} ${key})
    if(err)
      message(FATAL_ERROR "tool ${i} of radaduv-tool --list has no ${key}")
    endif()
  endforeach()
  string(JSON type TYPE "${out}" ${i} requires_confirmation)
  if(NOT type STREQUAL "BOOLEAN")
    message(FATAL_ERROR "tool ${i} of radaduv-tool --list: requires_confirmation is ${type}")
  endif()
endforeach()
file(WRITE "${OUT}" "${out}")

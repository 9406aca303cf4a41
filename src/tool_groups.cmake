# One block per tool group: its library, added to TAVRO_TOOL_GROUPS so that tavro_tools links it.
# tavro_tool_group(NAME SOURCES ... DEPS ...)
function(tavro_tool_group name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  tavro_library(${name} SOURCES ${T_SOURCES} PUBLIC_DEPS tavro_registry tavro_core ${T_DEPS})
  set(TAVRO_TOOL_GROUPS ${TAVRO_TOOL_GROUPS} ${name} CACHE INTERNAL "")
endfunction()

# Helpers shared by every package.
#
# nembra_dual_library(<name> SOURCES ... [DEPS ...] [PLAIN_DEPS ...])
#   Builds the same sources twice:
#     <name>        metered (the meter pass plugin runs on every translation unit) for libnembra
#     <name>_plain  without the pass, for the host and for tests that must not meter
#   DEPS are linked to the metered copy; for the plain copy each dep gets the suffix _plain when such
#   a target exists.
#
# nembra_plain_library(<name> SOURCES ... [DEPS ...])
#   One unmetered static library (loader, bindings, low-level formatting).

set(NEMBRA_METER_FLAGS "")

function(nembra_enable_meter target)
  if(TARGET meter_pass)
    target_compile_options(${target} PRIVATE "-fpass-plugin=${NEMBRA_METER_PLUGIN}")
    add_dependencies(${target} meter_pass)
    # Compile metered objects only once the plugin exists, and again when it changes (a target-level
    # dependency does not order a static library's compiles after a module's link under Ninja).
    get_target_property(_srcs ${target} SOURCES)
    set_property(SOURCE ${_srcs} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${NEMBRA_METER_PLUGIN}")
  endif()
endfunction()

function(nembra_dual_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  add_library(${name}_plain STATIC ${A_SOURCES})
  foreach(t ${name} ${name}_plain)
    target_compile_options(${t} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
    target_include_directories(${t} PUBLIC ${A_INCLUDES})
  endforeach()
  nembra_enable_meter(${name})
  target_compile_definitions(${name} PUBLIC NEMBRA_METERED=1)
  foreach(d ${A_DEPS})
    target_link_libraries(${name} PUBLIC ${d})
    if(TARGET ${d}_plain)
      target_link_libraries(${name}_plain PUBLIC ${d}_plain)
    else()
      target_link_libraries(${name}_plain PUBLIC ${d})
    endif()
  endforeach()
endfunction()

function(nembra_plain_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

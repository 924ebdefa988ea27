# Builds the message catalogue "zorq.cat" from the message sources under msg/ (one per set).
function(zq_add_catalog target)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/msg/*.msg)
  set(out ${PROJECT_BINARY_DIR}/nls/zorq.cat)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/nls
    COMMAND ${CMAKE_COMMAND} -E rm -f ${out}
    COMMAND gencat ${out} ${sources}
    DEPENDS ${sources}
    COMMENT "Building message catalogue zorq.cat")
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

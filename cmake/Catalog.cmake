# The message catalogue "zorq.cat", built by gencat from the message sources under msg/ (one
# file per set) and installed with the programs.
include(GNUInstallDirs)
find_program(ZQ_GENCAT gencat REQUIRED)

# Where the library looks for catalogues after NLSPATH and ZORQ_NLSPATH.
set(ZQ_NLS_BUILD_DIR ${PROJECT_BINARY_DIR}/nls)
set(ZQ_NLS_INSTALL_DIR ${CMAKE_INSTALL_FULL_DATADIR}/zorq/nls)

# zq_add_catalog(<target> OUTPUT <file.cat> SOURCES <file.msg>... [INSTALL])
# Merges the sources into one catalogue. A set number may appear in one source only: gencat
# would silently let a later file overwrite an earlier file's texts.
function(zq_add_catalog target)
  cmake_parse_arguments(C "INSTALL" "OUTPUT" "SOURCES" ${ARGN})
  if(NOT C_SOURCES)
    message(FATAL_ERROR "zq_add_catalog(${target}): no message sources")
  endif()
  # Editing a source re-runs this check.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${C_SOURCES})
  set(seen "")
  foreach(src IN LISTS C_SOURCES)
    file(STRINGS ${src} set_lines REGEX "^\\$set[ \t]+[0-9]+")
    foreach(line IN LISTS set_lines)
      string(REGEX REPLACE "^\\$set[ \t]+([0-9]+).*" "\\1" number "${line}")
      if("${number}" IN_LIST seen)
        message(FATAL_ERROR "message set ${number} appears twice (again in ${src})")
      endif()
      list(APPEND seen ${number})
    endforeach()
  endforeach()
  get_filename_component(dir ${C_OUTPUT} DIRECTORY)
  # gencat writes into a scratch file first, so a failed run leaves no half catalogue.
  add_custom_command(OUTPUT ${C_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${C_OUTPUT}.new
    COMMAND ${ZQ_GENCAT} ${C_OUTPUT}.new ${C_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E rename ${C_OUTPUT}.new ${C_OUTPUT}
    DEPENDS ${C_SOURCES}
    COMMENT "Building message catalogue ${C_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${C_OUTPUT})
  if(C_INSTALL)
    install(FILES ${C_OUTPUT} DESTINATION ${CMAKE_INSTALL_DATADIR}/zorq/nls)
  endif()
endfunction()

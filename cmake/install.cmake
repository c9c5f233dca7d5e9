# `make install PREFIX=DIR` (cmake --install build --prefix DIR): the five
# programs in bin, the state file, the help file, the syntax rules and the
# macro sources in share/torve, the manual pages in share/man/man1. The
# editor finds share/torve beside its bin directory, so the installed tree
# works from any directory.
include(GNUInstallDirs)
set(torve_programs torve trvc trvsort trvexp trvrate)
foreach(p IN LISTS torve_programs)
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET torve_state)
  install(FILES ${TORVE_BIN_DIR}/torve.sta ${TORVE_BIN_DIR}/torve.hlp DESTINATION ${CMAKE_INSTALL_DATADIR}/torve)
endif()
file(GLOB torve_macro_sources ${PROJECT_SOURCE_DIR}/macros/*.e)
install(FILES ${torve_macro_sources} ${PROJECT_SOURCE_DIR}/macros/torve.hlp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/torve/macros)
if(EXISTS ${PROJECT_SOURCE_DIR}/syntax)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/syntax/ DESTINATION ${CMAKE_INSTALL_DATADIR}/torve/syntax
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          FILES_MATCHING PATTERN "*.syn")
endif()
file(GLOB torve_man_pages ${PROJECT_SOURCE_DIR}/docs/man/*.1)
install(FILES ${torve_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

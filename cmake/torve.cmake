# torve_test(<name> [SERIAL] SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable whose cases CTest discovers. Its main (test_home)
# gives every run a HOME and TORVEBACKUP of its own. Tests that start the
# programs find them through the TORVE_BIN_DIR definition; tests that need
# fixture files get their source folder as TORVE_SRC_DIR. SERIAL: its cases
# run alone (files of hundreds of MB, which parallel tests would slow).
function(torve_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock test_home)
  target_compile_definitions(${name} PRIVATE
      TORVE_BIN_DIR="${TORVE_BIN_DIR}"
      TORVE_SRC_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

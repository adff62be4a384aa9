# vomba-server over HTTP against a direct decode loop; --quick is smoke-run by CTest.
if(TARGET vomba-server-lib)
    add_executable(server ${CMAKE_CURRENT_LIST_DIR}/server.cpp)
    target_include_directories(server PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/fixtures
                                              ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)
    target_link_libraries(server PRIVATE vomba-test-server-kit bench-common vomba-server-lib)
    add_test(NAME bench-server-quick COMMAND server --quick --threads 2)
endif()

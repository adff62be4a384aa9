# vomba-server over HTTP against a direct decode loop; --quick is smoke-run by CTest.
if(TARGET vomba-server-lib)
    add_executable(server ${CMAKE_CURRENT_LIST_DIR}/server.cpp
        ${CMAKE_SOURCE_DIR}/tests/server/server-model.cpp
        ${CMAKE_SOURCE_DIR}/tests/fixtures/tiny-model.cpp
        ${CMAKE_SOURCE_DIR}/tests/fixtures/tiny-arch.cpp
        ${CMAKE_SOURCE_DIR}/tests/fixtures/vocab-fixtures.cpp)
    target_include_directories(server PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/server
                                              ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)
    target_link_libraries(server PRIVATE bench-common vomba-server-lib)
    target_compile_definitions(server PRIVATE VOMBA_SERVER_BIN="$<TARGET_FILE:vomba-server>")
    add_dependencies(server vomba-server)
    add_test(NAME bench-server-quick COMMAND server --quick --threads 2)
endif()

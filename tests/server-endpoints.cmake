# The server's routes that are not chat, over HTTP, and their output builders.
if(TARGET vomba-server-lib)
    vomba_test(test-server-embd SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-embd.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-fixture.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp
               LIBS vomba-server-lib)
    target_include_directories(test-server-embd PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(test-server-embd PRIVATE VOMBA_SERVER_BIN="$<TARGET_FILE:vomba-server>")
    add_dependencies(test-server-embd vomba-server)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-proxy SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-proxy.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/server/server-fixture.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/server/server-model.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp
               LIBS vomba-server-lib)
    target_include_directories(test-server-proxy PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(test-server-proxy PRIVATE VOMBA_SERVER_BIN="$<TARGET_FILE:vomba-server>")
    add_dependencies(test-server-proxy vomba-server)
endif()

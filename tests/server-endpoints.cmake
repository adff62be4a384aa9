# The server's routes that are not chat, over HTTP, and their output builders.
if(TARGET vomba-server-lib)
    vomba_test(test-server-embd SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-embd.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-proxy SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-proxy.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-tools SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-tools.cpp
               ${CMAKE_CURRENT_LIST_DIR}/server/test-server-mcp.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
    if(TARGET test-server-tools)
        target_compile_definitions(test-server-tools PRIVATE
                                   VOMBA_MCP_TEST_SERVER="${CMAKE_CURRENT_LIST_DIR}/server/mcp-test-server.py")
    endif()
endif()

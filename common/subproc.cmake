# Child processes: the POSIX form, or the stub of builds that start none.
option(VOMBA_SUBPROCESS "Start child processes (router mode, agent tools, MCP servers)" ON)
if(VOMBA_SUBPROCESS)
    list(APPEND COMMON_SOURCES ${CMAKE_CURRENT_LIST_DIR}/subproc.cpp)
else()
    list(APPEND COMMON_SOURCES ${CMAKE_CURRENT_LIST_DIR}/subproc-stub.cpp)
endif()

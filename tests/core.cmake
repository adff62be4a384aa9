vomba_test(test-core
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/test-core.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-core-types.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-core-tensor.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-core-graph.cpp
    LIBS zarn)
# the tests reach the internal records (pool objects, graphs, hash sets)
target_include_directories(test-core PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

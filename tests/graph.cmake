# Graph results, inputs and building blocks, the vomba architecture against the scalar reference.
vomba_test(test-graph
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-graph-reference.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-graph-vomba.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-graph-reuse.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-graph-inputs.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-graph-kv.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-graph-delta-net.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-graph-hyper.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-graph PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src ${CMAKE_CURRENT_LIST_DIR}/fixtures ${CMAKE_CURRENT_LIST_DIR})

# The architectures through the public context interface.
vomba_test(test-graph-context
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-graph-context.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-graph-context PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures)

vomba_test(test-batch
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-batch.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-batch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)

vomba_test(test-kv-cells
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-kv-cells.cpp
    LIBS vomba zarn)
target_include_directories(test-kv-cells PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-kv-cache
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-kv-cache.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-memory-recurrent.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-kv-cache-dsv4.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-kv-cache PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)

vomba_test(test-kv-shift
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-kv-shift.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-kv-shift PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

vomba_test(test-context-state
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-context-state.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-context-recurrent.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-context-state PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

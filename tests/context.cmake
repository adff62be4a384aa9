# The inference context end to end, its parameters and outputs; engine logging and entry points.
vomba_test(test-context-engine
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-context-engine.cpp
    LIBS vomba zarn
    LABELS tsan)
target_include_directories(test-context-engine PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

vomba_test(test-context
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-context-decode.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-context-sampling.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-context-api.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-context-indexer.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-context-split.cpp
    LIBS vomba-test-kit vomba zarn
    LABELS tsan)
target_include_directories(test-context PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

# The inference context end to end, its parameters and outputs; engine logging and entry points.
vomba_test(test-context-engine
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-context-engine.cpp
    LIBS vomba zarn)
target_include_directories(test-context-engine PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

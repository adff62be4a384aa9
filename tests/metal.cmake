# The Metal backend over its recording device: device tables, buffers, pipeline cache, encoders and
# graphs against the CPU backend.
vomba_test(test-metal
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-metal-graph.cpp
    LIBS zarn
    LABELS tsan)
target_include_directories(test-metal PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

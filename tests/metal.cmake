# The Metal backend over its recording device: device tables, buffers, pipeline cache, encoders and
# graphs against the CPU backend.
vomba_test(test-metal
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-metal-graph.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-metal-device.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-metal-ops.cpp
    LIBS zarn
    LABELS tsan)
target_include_directories(test-metal PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

# Its own program: the recording device must be enabled before the backend registry is first used.
vomba_test(test-metal-model
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-metal-model.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-metal-model PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

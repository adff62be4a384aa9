# CPU operators: patch unfolding, direct and transposed convolutions, pooling and resampling, window
# partition, relative positions and the outer product; all through the one-node bench.
foreach(area conv pool win)
    vomba_test(test-cpu-ops-${area}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-ops-${area}.cpp
        LIBS vomba-test-kit zarn)
    target_include_directories(test-cpu-ops-${area} PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
endforeach()

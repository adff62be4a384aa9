# CPU operators: recurrences, delta rule and triangular solve, hyper-connections and the indexer, training
# and custom operators; all through the one-node bench.
foreach(area recur mix train)
    vomba_test(test-cpu-ops-${area}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-ops-${area}.cpp
        LIBS vomba-test-kit zarn)
    target_include_directories(test-cpu-ops-${area} PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
endforeach()

# CPU operators: copies and conversions, row gathers and scatters, fused attention; all through the
# one-node bench.
foreach(area cpy fattn)
    vomba_test(test-cpu-ops-${area}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-ops-${area}.cpp
        LIBS vomba-test-kit zarn)
    target_include_directories(test-cpu-ops-${area} PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
endforeach()

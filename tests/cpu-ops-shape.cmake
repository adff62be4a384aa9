# CPU operators: reductions and sorts, tiling, joining, fills and triangles, padding, shifts and
# generated sequences, the Walsh-Hadamard transform; all through the one-node bench.
foreach(area reduce shape pad fwht)
    vomba_test(test-cpu-ops-${area}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-ops-${area}.cpp
        LIBS vomba-test-kit zarn)
    target_include_directories(test-cpu-ops-${area} PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
endforeach()

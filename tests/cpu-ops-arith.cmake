# CPU operators: arithmetic and additions, normalisations, rotary embedding, softmax and masks,
# activations, gated linear units and the elementwise math family; all through the one-node bench.
foreach(area arith norm rope softmax act)
    vomba_test(test-cpu-ops-${area}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-ops-${area}.cpp
        LIBS vomba-test-kit zarn)
    target_include_directories(test-cpu-ops-${area} PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
endforeach()

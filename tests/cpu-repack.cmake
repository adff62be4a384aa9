# Interleaved weights: layouts, packers and kernels against the plain products, the CPU_REPACK buffer in
# graphs, and a model loaded with and without repacking.
vomba_test(test-cpu-repack
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-repack.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-cpu-repack PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

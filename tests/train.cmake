# Training: backward expansion, datasets, the optimizer context and its loop.
vomba_test(test-train
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-backward.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-opt.cpp
    LIBS zarn)

# Training: backward expansion, datasets, the optimizer context and its loop, and a context fine-tuning
# the tiny reference model.
vomba_test(test-train
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-backward.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-opt.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-context-train.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-train PRIVATE ${CMAKE_SOURCE_DIR}/src)

# LoRA adapters and control vectors against the scalar reference.
vomba_test(test-adapter
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-adapter.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-adapter PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures ${CMAKE_SOURCE_DIR}/zarn/src)

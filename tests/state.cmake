# Saving and restoring sequence state.
vomba_test(test-state-device
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-state-device.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-state-device PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)

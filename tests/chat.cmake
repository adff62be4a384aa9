# The built-in chat templates; the test reaches the engine's internal header beside the public API.
vomba_test(test-chat SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-chat.cpp LIBS vomba)
target_include_directories(test-chat PRIVATE ${CMAKE_SOURCE_DIR}/src)

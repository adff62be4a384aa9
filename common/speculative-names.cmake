list(APPEND COMMON_SOURCES ${CMAKE_CURRENT_LIST_DIR}/speculative-names.cpp)

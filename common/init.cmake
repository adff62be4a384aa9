# Model and context initialisation from the configuration record.
list(APPEND COMMON_SOURCES ${CMAKE_CURRENT_LIST_DIR}/init.cpp)

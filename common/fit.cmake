# Device memory projection, the breakdown table and the fit to free memory.
list(APPEND COMMON_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fit.cpp)

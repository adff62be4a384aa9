list(APPEND COMMON_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling.cpp ${CMAKE_CURRENT_LIST_DIR}/reasoning-budget.cpp)

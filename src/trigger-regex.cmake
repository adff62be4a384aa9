# The bounded-time matcher behind lazy-grammar trigger patterns.
list(APPEND VOMBA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vomba-trigger-regex.cpp)

# The built-in chat templates: names, detection and formatting.
list(APPEND VOMBA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vomba-chat.cpp)

# The architecture factory and one class per architecture.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/models.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba.cpp
)

list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-context-state-device.cpp
)

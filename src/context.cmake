# The inference context, its public functions and the engine's process-level entry points.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-context-opt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-context-sampling.cpp
)

target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/vorf.cpp
)

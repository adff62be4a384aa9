# LoRA adapters and control vectors (refused in this build).
list(APPEND VOMBA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vomba-adapter.cpp)

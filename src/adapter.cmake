# LoRA adapters and control vectors.
list(APPEND VOMBA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vomba-adapter.cpp)

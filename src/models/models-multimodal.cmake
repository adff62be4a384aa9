# Dense decoders with AltUp slots and shared caches, image-token masks and visual experts.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gemma3n.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chameleon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cogvlm.cpp
)

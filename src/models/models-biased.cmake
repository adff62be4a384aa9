# Dense decoders with biased layer norms: learned positions, NeoX rotation or ALiBi.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gpt2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bloom.cpp
)

# Quantized block formats: reference converters, weighted row quantizers, chunk quantizer, validation.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-quants.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-quants-k.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-quants-iq4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-quants-chunk.cpp
)

# Encoders: hidden states for pooling, embeddings and reranking, and the encoder-decoders.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modern-bert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma-embedding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/t5.cpp
)

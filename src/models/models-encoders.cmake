# Encoders (hidden states for pooling, embeddings and reranking), the encoder-decoders, and the
# non-causal diffusion language models and the audio codec decoder.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modern-bert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma-embedding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/t5.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wavtokenizer-dec.cpp
)

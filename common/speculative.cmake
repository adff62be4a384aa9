# Speculative decoding: the driver, the draft model set-up and the draft implementations.
list(APPEND COMMON_SOURCES ${CMAKE_CURRENT_LIST_DIR}/speculative.cpp ${CMAKE_CURRENT_LIST_DIR}/speculative-setup.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/speculative-draft.cpp ${CMAKE_CURRENT_LIST_DIR}/speculative-heads.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/ngram-cache.cpp ${CMAKE_CURRENT_LIST_DIR}/ngram-map.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/ngram-mod.cpp)

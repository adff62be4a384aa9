target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-norm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-conv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-attn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-custom.cpp
)

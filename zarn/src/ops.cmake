# Operation constructors of the tensor core, by family.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-arith.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-matmul.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-norm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-conv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-attn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-custom.cpp
)

target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-arith.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-ops-matmul.cpp
)

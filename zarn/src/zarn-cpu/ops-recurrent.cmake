# CPU operators: state-space and linear-attention recurrences, the gated delta rule and triangular solve,
# hyper-connections, the lightning indexer, the attention gradient, losses, optimizer steps, custom callbacks.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ops-recurrent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wkv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/delta-net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hyper-conn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lightning-indexer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flash-attn-back.cpp
    ${CMAKE_CURRENT_LIST_DIR}/train.cpp
    ${CMAKE_CURRENT_LIST_DIR}/custom-ops.cpp
)

list(APPEND COMMON_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/arg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-general.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-prompt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-sampling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-loading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-devices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-network.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-spec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-presets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arg-usage.cpp)

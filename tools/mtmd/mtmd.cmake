# The multimodal library: the encoder runtime (clip), its graph builders, image preprocessing and the
# multimodal context over a text model.
add_library(mtmd STATIC
    ${CMAKE_CURRENT_LIST_DIR}/clip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clip-encode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clip-graph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtmd-image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtmd-tokenize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtmd-helper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/llava.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/siglip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/minicpmv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/minicpmv4_6.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/pixtral.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/paddleocr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/vomba4.cpp)
target_include_directories(mtmd PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(mtmd PUBLIC vomba zarn PRIVATE OpenSSL::Crypto)

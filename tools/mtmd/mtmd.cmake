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
    ${CMAKE_CURRENT_LIST_DIR}/mtmd-audio-decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtmd-audio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/llava.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/siglip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/minicpmv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/minicpmv4_6.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/pixtral.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/paddleocr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/vomba4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/qwen2vl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/internvl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/nemotron_v2_vl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/cogvlm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/kimivl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/dots_ocr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/glm4v.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/step3vl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/minimax_m3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/exaone4_5.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/youtuvl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/gemma4uv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/gemma4v.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/hunyuanvl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/mimovl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/yasa2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/deepseekocr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/granite4_vision.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/mobilenetv5.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/whisper-enc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/gemma4ua.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/qwen3a.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/conformer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/gemma4a.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/granite_speech.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models/mimo_audio.cpp)
target_include_directories(mtmd PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# the herdo translation of projector files lives with the model loader
target_include_directories(mtmd PRIVATE ${CMAKE_SOURCE_DIR}/src)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VOMBA_AUDIO REQUIRED IMPORTED_TARGET GLOBAL sndfile soxr)
target_link_libraries(mtmd PUBLIC vomba zarn PRIVATE OpenSSL::Crypto PkgConfig::VOMBA_AUDIO)

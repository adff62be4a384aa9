# The quantizer: type choice, mixture rules and the run that rewrites a model file.
list(APPEND VOMBA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vomba-quant.cpp)

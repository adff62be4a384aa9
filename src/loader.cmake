# Model loading: name tables, files and maps, the loader, hyperparameters, the model and its saver.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-impl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-arch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-mmap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-hparams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-model-loader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-model-saver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-herdo-compat-util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-herdo-compat.cpp
)

target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backend-reg.cpp
)

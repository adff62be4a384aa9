# The Metal backend over the recording stand-in of the GPU interface, and its stored kernel source.
target_compile_definitions(zarn PRIVATE ZARN_USE_METAL)
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-metal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-metal-device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-metal-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-metal-context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-metal-ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-metal-exec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-metal-fake.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/zarn-metal-embed.cpp
)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/zarn-metal.metal)
file(READ ${CMAKE_CURRENT_LIST_DIR}/zarn-metal.metal ZARN_METAL_SOURCE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zarn-metal-embed.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/zarn-metal-embed.cpp @ONLY)

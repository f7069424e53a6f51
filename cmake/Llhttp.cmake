# llhttp ships as C sources in Debian's node-llhttp package; compile them here so nothing is
# downloaded at build time.
set(LLHTTP_SOURCE_DIR "/usr/share/llhttp" CACHE PATH "Directory holding llhttp's api.c, http.c and llhttp.c")
set(LLHTTP_INCLUDE_DIR "/usr/share/include/llhttp" CACHE PATH "Directory holding llhttp.h")
if(NOT EXISTS "${LLHTTP_SOURCE_DIR}/llhttp.c" OR NOT EXISTS "${LLHTTP_INCLUDE_DIR}/llhttp.h")
  message(FATAL_ERROR "llhttp sources not found; install the Debian package node-llhttp (scripts/setup.sh)")
endif()
add_library(meshlark_llhttp STATIC
  "${LLHTTP_SOURCE_DIR}/api.c" "${LLHTTP_SOURCE_DIR}/http.c" "${LLHTTP_SOURCE_DIR}/llhttp.c")
target_include_directories(meshlark_llhttp PUBLIC "$<BUILD_INTERFACE:${LLHTTP_INCLUDE_DIR}>")
set_target_properties(meshlark_llhttp PROPERTIES C_STANDARD 99 EXPORT_NAME llhttp)

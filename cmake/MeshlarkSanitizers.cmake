if(MESHLARK_SANITIZE AND MESHLARK_TSAN)
  message(FATAL_ERROR "MESHLARK_SANITIZE and MESHLARK_TSAN cannot be combined")
endif()
if(MESHLARK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MESHLARK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer does not model fences, and Asio's handler fences are redundant beside the
  # scheduler's mutex, which orders a handler's memory already: plain blocks, no warnings.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
endif()
if(MESHLARK_BUILD_FUZZ)
  # Coverage instrumentation for every library the fuzz targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if((MESHLARK_SANITIZE OR MESHLARK_BUILD_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
  # difference across sections"); every other undefined-behaviour check stays on.
  add_compile_options(-fno-sanitize=function)
endif()

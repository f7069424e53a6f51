find_path(ASIO_INCLUDE_DIR asio.hpp)
if(NOT ASIO_INCLUDE_DIR)
  message(FATAL_ERROR "standalone Asio not found; install the Debian package libasio-dev (scripts/setup.sh)")
endif()
add_library(meshlark_asio INTERFACE)
target_include_directories(meshlark_asio SYSTEM INTERFACE "$<BUILD_INTERFACE:${ASIO_INCLUDE_DIR}>")
target_compile_definitions(meshlark_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# This Asio enables co_await on Clang only through <experimental/coroutine>, which libstdc++ lacks;
# Clang 14 and later support C++20 <coroutine>, so point Asio at it.
target_compile_definitions(meshlark_asio INTERFACE
  "$<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1;ASIO_HAS_STD_COROUTINE=1>")
target_link_libraries(meshlark_asio INTERFACE Threads::Threads)
set_target_properties(meshlark_asio PROPERTIES EXPORT_NAME asio)

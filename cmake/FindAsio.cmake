# Finds standalone Asio (header-only; the Debian package libasio-dev) and provides the target
# Asio::Asio, configured as meshlark's public headers need it. meshlark's CMake package installs
# this module beside its config file, so a program that links meshlark finds Asio the same way.
#
#   ASIO_INCLUDE_DIR - the directory holding asio.hpp (a cache entry; set it for other places)
include(FindPackageHandleStandardArgs)
find_path(ASIO_INCLUDE_DIR asio.hpp)
find_package_handle_standard_args(Asio REQUIRED_VARS ASIO_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "standalone Asio is not installed (on Debian: libasio-dev)")
mark_as_advanced(ASIO_INCLUDE_DIR)

if(Asio_FOUND AND NOT TARGET Asio::Asio)
  find_package(Threads REQUIRED)
  add_library(Asio::Asio INTERFACE IMPORTED)
  # Asio detects C++20 coroutine support on GCC only (on Clang it looks for the old
  # <experimental/coroutine>, which libstdc++ lacks). meshlark's headers need C++20 coroutines
  # anyway, so say so for every compiler; on GCC this is what Asio would pick by itself.
  set_target_properties(Asio::Asio PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ASIO_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS
      "ASIO_STANDALONE;ASIO_NO_DEPRECATED;ASIO_HAS_CO_AWAIT=1;ASIO_HAS_STD_COROUTINE=1"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

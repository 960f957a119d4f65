# Third-party libraries, all from Debian packages installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)
find_package(msgpack REQUIRED CONFIG)  # Debian: msgpackc-cxx

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)

# Standalone asio (header only), with C++20 coroutines.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vorn_asio INTERFACE)
target_include_directories(vorn_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vorn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vorn_asio INTERFACE Threads::Threads)

add_library(vorn_msgpack INTERFACE)
target_link_libraries(vorn_msgpack INTERFACE msgpackc-cxx)
target_compile_definitions(vorn_msgpack INTERFACE MSGPACK_NO_BOOST)

if(VORN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VORN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

find_package(fmt 9 REQUIRED)

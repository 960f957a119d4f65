# Third-party libraries: Debian packages installed by scripts/setup.sh, and the
# native audio libraries built by scripts/native_deps.sh (at the end).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)

pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)

# QUIC: ngtcp2 (bookworm-backports) with its GnuTLS crypto backend. The
# crypto .pc lists no Requires, so all three are named; the shared libraries
# are linked because Debian's static archives are not position-independent.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=1.11)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls>=1.11)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

# HTTPS for the gateway exchange and its URL parser: libcurl, OpenSSL flavour
# (Debian: libcurl4-openssl-dev). 7.85 brings CURLOPT_PROTOCOLS_STR.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.85)

# Standalone asio (header only), with C++20 coroutines.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vorn_asio INTERFACE)
target_include_directories(vorn_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vorn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # asio only detects coroutines on clang with libc++; clang's C++20
  # coroutines work with libstdc++'s <coroutine> too (the fuzz builds).
  target_compile_definitions(vorn_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
target_link_libraries(vorn_asio INTERFACE Threads::Threads)

if(VORN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VORN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

find_package(fmt 9 REQUIRED)

# Native audio libraries built by scripts/native_deps.sh once per machine into
# VORN_NATIVE_ROOT/<key>: libopus 1.5, RNNoise, WebRTC's audio processing
# module with its abseil pieces. The script computes <key> (a hash of its
# build files); CMake runs again when one of them changes.
set(VORN_NATIVE_ROOT "/var/cache/vorn-native" CACHE PATH "Cache root of scripts/native_deps.sh")
set(VORN_NATIVE_DIR "" CACHE PATH "Prebuilt native audio libraries (empty: this tree's entry under VORN_NATIVE_ROOT)")
set(_vorn_native_dir "${VORN_NATIVE_DIR}")
if(NOT _vorn_native_dir)
  foreach(_what IN ITEMS key inputs)
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/native_deps.sh --${_what}
                    OUTPUT_VARIABLE _vorn_native_${_what} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(REPLACE "\n" ";" _vorn_native_inputs "${_vorn_native_inputs}")
  list(TRANSFORM _vorn_native_inputs PREPEND ${PROJECT_SOURCE_DIR}/)
  # The folder too, so that a new file in it counts.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${_vorn_native_inputs} ${PROJECT_SOURCE_DIR}/third_party/native)
  set(_vorn_native_dir ${VORN_NATIVE_ROOT}/${_vorn_native_key})
endif()
if(NOT EXISTS ${_vorn_native_dir}/stamp)
  message(FATAL_ERROR "Native audio libraries missing in ${_vorn_native_dir}: run bash scripts/native_deps.sh (as root)")
endif()
include(${_vorn_native_dir}/native.cmake)  # VORN_NATIVE_APM_DEFINITIONS
add_library(vorn::opus STATIC IMPORTED)
set_target_properties(vorn::opus PROPERTIES
  IMPORTED_LOCATION ${_vorn_native_dir}/lib/libopus.a
  INTERFACE_INCLUDE_DIRECTORIES ${_vorn_native_dir}/include
  INTERFACE_LINK_LIBRARIES m)
# The same libopus with DRED off and its symbols prefixed nodred_, for the
# tests that check what a decoder without DRED makes of our packets.
add_library(vorn::opus_nodred STATIC IMPORTED)
set_target_properties(vorn::opus_nodred PROPERTIES
  IMPORTED_LOCATION ${_vorn_native_dir}/lib/libopus_nodred.a
  INTERFACE_INCLUDE_DIRECTORIES ${_vorn_native_dir}/include
  INTERFACE_LINK_LIBRARIES m)
add_library(vorn::rnnoise STATIC IMPORTED)
set_target_properties(vorn::rnnoise PROPERTIES
  IMPORTED_LOCATION ${_vorn_native_dir}/lib/librnnoise.a
  INTERFACE_INCLUDE_DIRECTORIES ${_vorn_native_dir}/include/rnnoise
  INTERFACE_LINK_LIBRARIES m)
add_library(vorn::webrtc_apm STATIC IMPORTED)
set_target_properties(vorn::webrtc_apm PROPERTIES
  IMPORTED_LOCATION ${_vorn_native_dir}/lib/libwebrtc_apm.a
  INTERFACE_INCLUDE_DIRECTORIES ${_vorn_native_dir}/include/webrtc
  INTERFACE_COMPILE_DEFINITIONS "${VORN_NATIVE_APM_DEFINITIONS}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# Voice isolation: the DeepFilterNet3 weights, converted once per machine by
# scripts/dfn3_model.sh into VORN_NATIVE_ROOT/dfn3-<key>, where <key> hashes
# that script, its converter and third_party/dfn3/SHA256SUMS (computed the
# same way here). The blob is embedded in the module's read-only data by a
# generated source file (.incbin); kissfft does the spectral transforms.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
set(_vorn_dfn3_inputs ${PROJECT_SOURCE_DIR}/scripts/dfn3_model.sh ${PROJECT_SOURCE_DIR}/scripts/dfn3_convert.py
    ${PROJECT_SOURCE_DIR}/third_party/dfn3/SHA256SUMS)
set(_vorn_dfn3_content "")
foreach(_file IN LISTS _vorn_dfn3_inputs)
  file(READ ${_file} _text)
  string(APPEND _vorn_dfn3_content "${_text}")
endforeach()
string(SHA256 _vorn_dfn3_key "${_vorn_dfn3_content}")
string(SUBSTRING ${_vorn_dfn3_key} 0 16 _vorn_dfn3_key)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vorn_dfn3_inputs})
set(_vorn_dfn3_blob ${VORN_NATIVE_ROOT}/dfn3-${_vorn_dfn3_key}/dfn3_weights.bin)
if(NOT EXISTS ${_vorn_dfn3_blob})
  message(FATAL_ERROR "Voice isolation model missing (${_vorn_dfn3_blob}): run scripts/dfn3_model.sh")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/dfn3_weights.cpp CONTENT [=[
// Generated by cmake/dependencies.cmake: the voice isolation weight blob.
__asm__(".section .rodata.vorn_dfn3_weights,\"a\",@progbits\n"
        ".balign 64\n"
        ".globl vorn_dfn3_weights_begin\n"
        ".hidden vorn_dfn3_weights_begin\n"
        "vorn_dfn3_weights_begin:\n"
        ".incbin \"@_vorn_dfn3_blob@\"\n"
        ".globl vorn_dfn3_weights_end\n"
        ".hidden vorn_dfn3_weights_end\n"
        "vorn_dfn3_weights_end:\n"
        ".previous\n");
]=] @ONLY)
add_library(vorn_dfn3_weights STATIC ${PROJECT_BINARY_DIR}/generated/dfn3_weights.cpp)
set_source_files_properties(${PROJECT_BINARY_DIR}/generated/dfn3_weights.cpp PROPERTIES OBJECT_DEPENDS ${_vorn_dfn3_blob})

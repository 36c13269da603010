# Every outside library the build links, found once and exposed as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(GTest REQUIRED)
find_package(Boost 1.74 REQUIRED)
# Boost.Asio and Boost.Beast are header-only by default: each of the few dozen files that use
# them would compile the libraries' own function bodies again (a tenth or more of such a file's
# compile time under the sanitizers). They are compiled once, in kw_boost_impl, which every
# user of Boost::boost links. The definitions apply to every file of the build, because a
# file compiled without them would hold its own copies of the same functions.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(kw_boost_impl STATIC "${CMAKE_SOURCE_DIR}/cmake/boost_impl.cpp")
target_include_directories(kw_boost_impl SYSTEM PRIVATE ${Boost_INCLUDE_DIRS})
target_compile_definitions(kw_boost_impl PRIVATE $<$<CXX_COMPILER_ID:Clang>:BOOST_ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(kw_boost_impl PRIVATE kw_sanitizers PUBLIC Threads::Threads)
set_property(TARGET Boost::boost APPEND PROPERTY INTERFACE_LINK_LIBRARIES kw_boost_impl)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)
if(KW_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# QUIC: ngtcp2 with its GnuTLS crypto helper; GnuTLS also carries the libp2p TLS certificate.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The public-suffix list (Debian's libpsl with its built-in copy of the list).
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)

# SQLCipher 4.6.1, built by scripts/bootstrap.sh into the dependency prefix.
set(KW_SQLCIPHER_PREFIX "${KW_DEPS_PREFIX}/sqlcipher-4.6.1")
set(ENV{PKG_CONFIG_PATH} "${KW_SQLCIPHER_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher=3.46.1)  # the pc file carries the SQLite version
set(KW_SQLCIPHER_SHELL "${KW_SQLCIPHER_PREFIX}/bin/sqlcipher")
add_library(kw_sqlcipher INTERFACE)
target_link_libraries(kw_sqlcipher INTERFACE PkgConfig::SQLCIPHER)
target_compile_definitions(kw_sqlcipher INTERFACE SQLITE_HAS_CODEC)
# The programs find the library through the run path CMake gives every build-tree program that
# links a library outside the system folders (an explicit -rpath here listed the folder twice).

# The official BLAKE3 C implementation that Debian ships with librust-blake3-dev,
# compiled in place (never copied) with its x86-64 SIMD units.
file(GLOB KW_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT KW_BLAKE3_DIRS)
list(POP_BACK KW_BLAKE3_DIRS KW_BLAKE3_DIR)
if(NOT KW_BLAKE3_DIR OR NOT EXISTS "${KW_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/bootstrap.sh")
endif()
add_library(kw_blake3 STATIC
  "${KW_BLAKE3_DIR}/blake3.c"
  "${KW_BLAKE3_DIR}/blake3_dispatch.c"
  "${KW_BLAKE3_DIR}/blake3_portable.c"
  "${KW_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S"
  "${KW_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
  "${KW_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S"
  "${KW_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
target_include_directories(kw_blake3 SYSTEM PUBLIC "${KW_BLAKE3_DIR}")
set_target_properties(kw_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

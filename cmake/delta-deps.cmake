# libzstd and libcrypto for KestrovanDelta, as the imported targets
# kestrovan::zstd and kestrovan::crypto.
#
# Linux: Debian's libzstd-dev (pkg-config) and libssl-dev (find_package).
# Windows (mingw-w64 cross build): static libraries cross-compiled once by
# scripts/build-win-deps.sh into a cache outside the source tree,
# ${KESTROVAN_DEPS_CACHE} or else $HOME/.cache/kestrovan, below win-deps/.
# Windows with Visual C++: zstd and OpenSSL packages (for example vcpkg's).
include_guard(GLOBAL)

if(MSVC)
  # Native Windows build with Visual C++: zstd and OpenSSL from a package
  # manager such as vcpkg (zstd's CMake package and FindOpenSSL).
  find_package(zstd CONFIG REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(kestrovan::zstd INTERFACE IMPORTED GLOBAL)
  if(TARGET zstd::libzstd_static)
    target_link_libraries(kestrovan::zstd INTERFACE zstd::libzstd_static)
  else()
    target_link_libraries(kestrovan::zstd INTERFACE zstd::libzstd_shared)
  endif()
  add_library(kestrovan::crypto INTERFACE IMPORTED GLOBAL)
  target_link_libraries(kestrovan::crypto INTERFACE OpenSSL::Crypto)
elseif(WIN32)
  if(DEFINED ENV{KESTROVAN_DEPS_CACHE} AND NOT "$ENV{KESTROVAN_DEPS_CACHE}" STREQUAL "")
    set(_kestrovan_cache "$ENV{KESTROVAN_DEPS_CACHE}")
  else()
    set(_kestrovan_cache "$ENV{HOME}/.cache/kestrovan")
  endif()
  set(KESTROVAN_WIN_DEPS_DIR "${_kestrovan_cache}/win-deps" CACHE PATH
      "Cross-built Windows libraries (zstd, libcrypto) made by scripts/build-win-deps.sh")

  set(_zstd_lib "${KESTROVAN_WIN_DEPS_DIR}/lib/libzstd.a")
  set(_crypto_lib "${KESTROVAN_WIN_DEPS_DIR}/lib/libcrypto.a")
  set(_include "${KESTROVAN_WIN_DEPS_DIR}/include")
  foreach(_needed IN ITEMS "${_zstd_lib}" "${_crypto_lib}" "${_include}/zstd.h"
                           "${_include}/openssl/evp.h")
    if(NOT EXISTS "${_needed}")
      message(FATAL_ERROR
        "The Windows build of the delta tool needs the cross-built libzstd and libcrypto, "
        "but ${_needed} is missing. Run scripts/setup.sh (or scripts/build-win-deps.sh) "
        "once to build them into ${KESTROVAN_WIN_DEPS_DIR}.")
    endif()
  endforeach()

  add_library(kestrovan::zstd STATIC IMPORTED GLOBAL)
  set_target_properties(kestrovan::zstd PROPERTIES
    IMPORTED_LOCATION "${_zstd_lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_include}")

  # libcrypto's Windows back end uses sockets, the certificate store, the
  # system random generator, the window station and the registry.
  add_library(kestrovan::crypto STATIC IMPORTED GLOBAL)
  set_target_properties(kestrovan::crypto PROPERTIES
    IMPORTED_LOCATION "${_crypto_lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_include}"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KESTROVAN_ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)

  add_library(kestrovan::zstd INTERFACE IMPORTED GLOBAL)
  target_link_libraries(kestrovan::zstd INTERFACE PkgConfig::KESTROVAN_ZSTD)
  add_library(kestrovan::crypto INTERFACE IMPORTED GLOBAL)
  target_link_libraries(kestrovan::crypto INTERFACE OpenSSL::Crypto)
endif()

# The update server's static link, beside the client's (static.cmake):
# Debian's static libmicrohttpd and ldns, the GnuTLS that tools/static-deps
# builds without p11-kit (in the prefix CMAKE_PREFIX_PATH names) over
# Debian's static nettle, GMP, libtasn1 and libunistring, Debian's static
# OpenSSL, and toml++ as headers alone, since Debian ships it as a shared
# library.
pkg_check_modules(DDNS_GNUTLS REQUIRED gnutls>=3.7)
if(NOT DDNS_GNUTLS_LIBDIR STREQUAL DDNS_CURL_LIBDIR OR
   NOT EXISTS "${DDNS_GNUTLS_LIBDIR}/libgnutls.a")
  message(FATAL_ERROR "DDNS_STATIC needs the GnuTLS that tools/static-deps "
          "builds (found ${DDNS_GNUTLS_LIBDIR}): run it again")
endif()
pkg_check_modules(DDNS_MHD REQUIRED libmicrohttpd>=0.9.75)
pkg_check_modules(DDNS_LDNS REQUIRED ldns>=1.8)
# ldns names no libraries of its own; it uses libssl as well as libcrypto.
pkg_check_modules(DDNS_OPENSSL REQUIRED libssl libcrypto)
foreach(library microhttpd ldns)
  if(NOT EXISTS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${library}.a")
    message(FATAL_ERROR "DDNS_STATIC needs Debian's lib${library}.a: run "
            "tools/static-deps, which installs it")
  endif()
endforeach()

# Debian's own libgnutls.a lies beside libmicrohttpd.a, whose directory comes
# first in the flags: the built one is named by its path.
list(TRANSFORM DDNS_MHD_STATIC_LDFLAGS REPLACE "^-lgnutls$"
     "${DDNS_GNUTLS_LIBDIR}/libgnutls.a")
if(NOT "${DDNS_GNUTLS_LIBDIR}/libgnutls.a" IN_LIST DDNS_MHD_STATIC_LDFLAGS)
  message(FATAL_ERROR "libmicrohttpd's static flags name no -lgnutls: "
          "${DDNS_MHD_STATIC_LDFLAGS}")
endif()

add_library(ddns_server_libraries INTERFACE)
target_include_directories(ddns_server_libraries SYSTEM INTERFACE
  ${DDNS_MHD_STATIC_INCLUDE_DIRS} ${DDNS_LDNS_STATIC_INCLUDE_DIRS})
target_compile_definitions(ddns_server_libraries INTERFACE
  TOML_HEADER_ONLY=1)
target_link_libraries(ddns_server_libraries INTERFACE
  ${DDNS_MHD_STATIC_LDFLAGS} ${DDNS_LDNS_STATIC_LDFLAGS}
  ${DDNS_OPENSSL_STATIC_LDFLAGS})
# The relative relocations packed (DT_RELR, which glibc applies in a static
# PIE too): the usual form takes 600 KiB of the program for some 26,000 of
# them, read at every start and resident from then on, where packed they take
# 8 KiB. Debian 12's binutils packs them for x86_64 alone.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  target_link_options(ddns_server_libraries INTERFACE
                      LINKER:-z,pack-relative-relocs)
endif()

# A static build: libcurl and libnghttp2 as tools/static-deps built them
# (CMAKE_PREFIX_PATH names its prefix), with Debian's static OpenSSL, zlib
# and glibc. The result runs on any Linux of its processor: it loads nothing
# at run time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DDNS_CURL REQUIRED libcurl>=7.85)
if(NOT EXISTS "${DDNS_CURL_LIBDIR}/libcurl.a" OR
   EXISTS "${DDNS_CURL_LIBDIR}/libcurl.so")
  message(FATAL_ERROR "DDNS_STATIC needs the libcurl that tools/static-deps "
          "builds (found ${DDNS_CURL_LIBDIR}): pass its arguments")
endif()
target_include_directories(ddns_core SYSTEM PRIVATE
                           ${DDNS_CURL_STATIC_INCLUDE_DIRS})
target_compile_options(ddns_core PRIVATE ${DDNS_CURL_STATIC_CFLAGS_OTHER})
target_link_libraries(ddns_core PRIVATE ${DDNS_CURL_STATIC_LDFLAGS})
# A static PIE keeps address-space randomisation.
add_compile_options(-fPIE)
add_link_options(-static-pie)
if(CMAKE_CROSSCOMPILING)
  # glibc from the multiarch libc6-dev, which Debian's security updates
  # reach, rather than the cross toolchain's own copy, which lags them: its
  # directory goes ahead of the toolchain's for libraries and start files,
  # though behind the built libcurl's, since Debian's own libcurl.a is there
  # too.
  add_link_options(-L${DDNS_CURL_LIBDIR} -L/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
                   -B/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/)
endif()

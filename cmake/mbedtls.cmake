# mbedTLS, from Debian's source package (scripts/fetch-mbedtls.sh puts it in
# third_party/mbedtls/), and the signature service over it (crypto/).
#
#   SMMVAR_MBEDTLS_DIR       the unpacked mbedTLS tree
#   SMMVAR_MBEDTLS_SOURCES   the library sources the service needs (its
#                            configuration, crypto/mbedtls_config.h, enables no more)
#   SMMVAR_CRYPTO_SOURCES    the service (crypto/*.cpp)
#   smmvar_mbedcrypto        both built for the host, for the differential
#                            tests and the fuzz target against host/crypto_service.cpp
# smmvar.efi compiles the same sources freestanding (firmware/CMakeLists.txt).
set(SMMVAR_MBEDTLS_DIR ${PROJECT_SOURCE_DIR}/third_party/mbedtls/source)
if(NOT EXISTS ${SMMVAR_MBEDTLS_DIR}/include/mbedtls/version.h)
  message(FATAL_ERROR "the mbedTLS source is missing from third_party/mbedtls/: run scripts/install-deps.sh (make deps)")
endif()
file(READ ${PROJECT_SOURCE_DIR}/third_party/mbedtls/VERSION SMMVAR_MBEDTLS_VERSION)
string(STRIP "${SMMVAR_MBEDTLS_VERSION}" SMMVAR_MBEDTLS_VERSION)
set(SMMVAR_MBEDTLS_SOURCES)
foreach(module asn1parse bignum constant_time md oid pk pk_wrap platform platform_util rsa rsa_internal
               sha1 sha256 sha512)
  list(APPEND SMMVAR_MBEDTLS_SOURCES ${SMMVAR_MBEDTLS_DIR}/library/${module}.c)
endforeach()
file(GLOB SMMVAR_CRYPTO_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/crypto/*.cpp)
set(SMMVAR_MBEDTLS_DEFINE MBEDTLS_CONFIG_FILE="mbedtls_config.h")

enable_language(C)
add_library(smmvar_mbedcrypto STATIC ${SMMVAR_MBEDTLS_SOURCES} ${SMMVAR_CRYPTO_SOURCES})
target_include_directories(smmvar_mbedcrypto PUBLIC ${PROJECT_SOURCE_DIR}/crypto)
# Public, configuration included: whoever reads an mbedTLS header must see the
# structures as the library was built with them.
target_include_directories(smmvar_mbedcrypto SYSTEM PUBLIC ${SMMVAR_MBEDTLS_DIR}/include)
target_compile_definitions(smmvar_mbedcrypto PUBLIC ${SMMVAR_MBEDTLS_DEFINE})
target_link_libraries(smmvar_mbedcrypto PUBLIC smmvar_core)
target_compile_options(smmvar_mbedcrypto PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
# The library as it comes, without the project's warnings.
set_source_files_properties(${SMMVAR_MBEDTLS_SOURCES} PROPERTIES COMPILE_OPTIONS -w)

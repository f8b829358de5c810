// The mbedTLS configuration of the signature service (mbed_crypto_service.h):
// only what RSA PKCS #1 v1.5 verification, the hashes and the DER reading of
// a PKCS #7 SignedData and its X.509 certificates need (signed_data.cpp
// walks both structures itself), built alike for smmvar.efi (freestanding)
// and for the host's differential tests.
//
// Every allocation goes through mbedtls_platform_set_calloc_free, which the
// service points at the platform's pool before it calls the library: there
// is no static heap and no default allocator, and until the hooks are set
// every allocation fails.  Nothing reads a clock, a file, an entropy source
// or a console.
#pragma once

// ---- the platform: no C library behind it ----
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_PLATFORM_NO_STD_FUNCTIONS
// oid.c's text form of an identifier (never called by the service) reaches
// snprintf through a pointer that, left unset, answers an error.
#define MBEDTLS_PLATFORM_SNPRINTF_ALT
// x86-64 UEFI: keeps the Windows file and time headers out on a *-windows target.
#if defined(_WIN32)
#define EFIX64
#endif
// clang on a *-windows target defines _MSC_VER and not __GNUC__: say how to
// mark a result that must be looked at, so that mbedTLS does not ask for <sal.h>.
#define MBEDTLS_CHECK_RETURN __attribute__((__warn_unused_result__))

// ---- arithmetic: portable C only, and no 128-bit division (it would need a
// compiler run-time routine the image does not link) ----
#define MBEDTLS_NO_UDBL_DIVISION
#define MBEDTLS_BIGNUM_C

// ---- hashes: SHA-256 for the driver; SHA-1 and SHA-384/512 only for the
// signatures of certificates in a chain, as OpenSSL's verification takes them ----
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA512_C

// ---- RSA public-key operations ----
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PK_C

// ---- DER and object identifiers (the signature algorithms of certificates) ----
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_OID_C

#include "mbedtls/check_config.h"

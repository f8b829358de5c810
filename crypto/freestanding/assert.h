/* Included by mbedTLS; only static_assert is used, which C11 has as
 * _Static_assert.  No run-time assert exists in smmvar.efi. */
#pragma once
#if !defined(__cplusplus) && !defined(static_assert)
#define static_assert _Static_assert
#endif

/* The few <string.h> functions mbedTLS calls, for the freestanding build of
 * smmvar.efi (firmware/mem.cpp and crypto/freestanding/string.cpp define them). */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
#ifdef __cplusplus
}
#endif

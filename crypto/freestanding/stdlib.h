/* Included by mbedTLS headers; the freestanding build of smmvar.efi needs
 * nothing from it (every allocation goes through the platform hooks). */
#pragma once
#include <stddef.h>

/*
 * Starts the driver pointer at null, so ServingDriver returns null until it is set.
 */
#include "state/driver.h"

Driver* gDriver = nullptr;

/*
 * Defines the global through which published entries reach the driver state.
 */
#include "driver/driver.h"

// Null until VariableImageEntry sets it; stays set after a failed start-up.
Driver* gDriver = nullptr;

// See store/read.h.
#pragma once
#include "store/read.h"

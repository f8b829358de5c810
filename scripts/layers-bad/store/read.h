// Includes a folder above its own (store -> writer), which in turn includes
// this one back: an upward include and a cycle.
#pragma once
#include "platform/types.h"
#include "writer/write.h"

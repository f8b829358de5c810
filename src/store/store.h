// The store subsystem in one include: record format and walks, name index and
// FindVariable, read services and enumeration, the variable lock list.
#pragma once

#include "state/varstore.h"
#include "store/format.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/record.h"
#include "store/scan.h"

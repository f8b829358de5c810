// GetHookChain: the get hooks the running driver walks in front of every
// GetVariable, a constant, ordered table ended by an empty entry.  Start-up
// points the StoreList's chain (StoreState::GetHookChain) at it.
//
// Order (behaviour): the Secure Boot enable alias, then the board settings
// overlay, the board item control and the saved setup.
#pragma once

#include "state/store_state.h"

extern const GetHook GetHookChain[];

// The write-side hook chains of the SetVariable pipeline.
//
// A pre-set hook is offered every SetVariable request before the core write;
// EFI_UNSUPPORTED leaves the request to the next hook, any other answer
// (success or error) takes the request over and the core write is not called.
// A post-set hook sees the request and the status it produced; its answer never
// changes that status.  Each chain is a constant, ordered list ended by an
// empty entry; the order of the entries is behaviour.
#pragma once

#include "state/services_state.h"

// Secure Boot enable, Secure Boot setup, Secure Boot keys, read-only
// variables, then the board's boot-flow hook, in that order.
extern const PreSetHook SetHookChain[];
// The board-settings hook.
extern const PostSetHook PostSetHookChain[];

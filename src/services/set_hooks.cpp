#include "services/set_hooks.h"

// The Secure Boot hooks and the board hooks join these chains, in the order
// given in set_hooks.h, as they are built; until then the chains are empty and
// every request reaches the core write.
constexpr PreSetHook SetHookChain[] = {
    nullptr,
};

constexpr PostSetHook PostSetHookChain[] = {
    nullptr,
};

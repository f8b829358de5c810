#include "services/set_hooks.h"

#include "services/board_hooks.h"

// The Secure Boot hooks join SetHookChain ahead of the board's hook, in the
// order given in set_hooks.h, as they are built.
constexpr PreSetHook SetHookChain[] = {
    BootFlowSetHook,
    nullptr,
};

constexpr PostSetHook PostSetHookChain[] = {
    BoardSettingsPostSetHook,
    nullptr,
};

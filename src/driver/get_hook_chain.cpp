#include "driver/get_hook_chain.h"

#include "services/board_hooks.h"

constexpr GetHook GetHookChain[] = {
    BoardSettingsGetHook,
    BoardItemControlGetHook,
    SavedSetupGetHook,
    nullptr,
};

/*
 * Supplies the constant hook table that VariableDriverEntry stores in d.Store.
 */
#include "driver/get_hook_chain.h"

#include "services/board_hooks.h"
#include "services/secure_boot_hooks.h"

// The header's extern declaration gives this constexpr array external linkage; nullptr must stay
// last, as no length is published.
constexpr GetHook GetHookChain[] = {
    SecureBootEnableGetHook,
    BoardSettingsGetHook,
    BoardItemControlGetHook,
    SavedSetupGetHook,
    nullptr,
};

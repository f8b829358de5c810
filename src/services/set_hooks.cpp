/*
 * Builds the two hook tables; the header's earlier extern declarations give these constexpr arrays
 * external linkage.
 */
#include "services/set_hooks.h"

#include "services/board_hooks.h"
#include "services/secure_boot_hooks.h"

constexpr PreSetHook SetHookChain[] = {
    SecureBootEnableSetHook, SecureBootSetupSetHook, SecureBootKeySetHook,
    ReadOnlyVariableSetHook, BootFlowSetHook,        nullptr,
};

constexpr PostSetHook PostSetHookChain[] = {
    BoardSettingsPostSetHook,
    nullptr,
};

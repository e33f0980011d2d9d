/*
 * Names the lock after a checked key, giving an empty name otherwise, and releases it on
 * destruction.
 */
#include "updater/lock.h"

#include "updater/lists.h"

namespace kestrovan::updater {

std::wstring installationLockName(const std::wstring& installKey) {
    if (!isLowercaseHex64(installKey))
        return {};
    return L"Local\\KestrovanUpdater-Installation-" + installKey;
}

InstallationLock::~InstallationLock() {
    release();
}

}  // namespace kestrovan::updater

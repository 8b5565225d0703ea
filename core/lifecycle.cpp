// core/lifecycle.cpp: start-up from the load hook, shut-down from the unload hook, global options.
#include "core/capability.h"
#include "core/exports.h"
#include "core/handles.h"
#include "core/hooks.h"
#include "core/records.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Starts and stops the library and keeps its process-wide options. The load path raises a flag
// around cryptInit, which chooses the handle offset and links the capability table; the unload
// path raises the same flag so that cryptEnd does its work instead of returning at once. Shut-down
// reaches the upper layers through the hook table, which therefore has to be installed beforehand.
// cryptIoctl writes to one context when given a handle and to globalOptions when given 0.
constinit GlobalOptions globalOptions = {};

namespace {

constinit CoreHooks hooks = {};
constinit bool initialised = false;
constinit bool inNotification = false;

} // namespace

const CoreHooks& coreHooks() noexcept {
    return hooks;
}

void installCoreHooks(const CoreHooks& table) noexcept {
    hooks = table;
}

bool libraryInitialised() noexcept {
    return initialised;
}

// A second call stops before setHandleOffset: a new offset would make every handle already given
// out resolve to a different token. With a clock value of 1000 the offset becomes 1001, and the
// first context (generation 1, slot 0) gets 1001 + 2 * 1048576 = 2098153.
extern "C" int cryptInit(void) noexcept {
    if (initialised) return STATUS_INITED;
    initialised = true;
    setHandleOffset(static_cast<std::uint32_t>(std::time(nullptr)));
    linkCapabilityTable();
    return STATUS_OK;
}

extern "C" int cryptGetVersion(int* major, int* minor, int* patch) noexcept {
    if (major == nullptr) return STATUS_BAD_ARG1;
    if (minor == nullptr) return STATUS_BAD_ARG2;
    if (patch == nullptr) return STATUS_BAD_ARG3;
    *major = TESSERA_VERSION_MAJOR;
    *minor = TESSERA_VERSION_MINOR;
    *patch = TESSERA_VERSION_PATCH;
    return STATUS_OK;
}

extern "C" int cryptEnd(void) noexcept {
    // Outside a notification this reports success and leaves all records alive, even before
    // cryptInit has run.
    if (!inNotification) return STATUS_OK;
    if (!initialised) return STATUS_NOT_INITED;
    const int envelopes = hooks.closeEnvelopes != nullptr ? hooks.closeEnvelopes() : STATUS_OK;
    int contexts = STATUS_OK;
    forEachRecord(HandleKind::context, [&](void* record) {
        // A context that refuses stays; the walk goes on.
        (void)cryptDestroyContext(static_cast<ContextRecord*>(record)->handle);
        // Set for each context found, whether or not its destroy succeeded.
        contexts = STATUS_ORPHAN;
    });
    int keysets = hooks.closeKeysets != nullptr ? hooks.closeKeysets() : STATUS_OK;
    if (hooks.endRandom != nullptr) (void)hooks.endRandom();
    // The first failure in closing order wins: orphaned contexts hide a keyset status, and
    // endRandom's status is dropped.
    return envelopes != STATUS_OK ? envelopes : contexts != STATUS_OK ? contexts : keysets;
}

// The load hook cannot refuse the load on this platform; cryptInit cannot fail either.
void runLoadNotification() noexcept {
    inNotification = true;
    (void)cryptInit();
    inNotification = false;
}

int runUnloadNotification() noexcept {
    inNotification = true;
    int status = cryptEnd();
    inNotification = false;
    return status;
}

namespace {

int setContextOption(int command, const void* value, int handle) {
    return withContext(handle, STATUS_BAD_ARG3, [&](ContextRecord* ctx) {
        switch (command) {
        case IOCTL_CHECK_VALUE:
            std::memcpy(&ctx->checkValueOption, value, sizeof(int));
            break;
        case IOCTL_DATA_OBJECT_VALUE:
            std::memcpy(&ctx->dataObjectOption, value, sizeof(int));
            break;
        case IOCTL_OPTION4:
            ctx->option4 = *static_cast<const std::uint8_t*>(value);
            break;
        default: // IOCTL_STRINGS has no per-context setting
            break;
        }
        return STATUS_OK;
    });
}

// Takes ownership: a stored string is later passed to std::free, so it must come from malloc.
// ARG_NONE_POINTER keeps an entry, ARG_DEFAULT_POINTER frees it and resets it to null.
void replaceStrings(char* const* values) {
    for (int i = 0; i < 4; ++i) {
        char* v = values[i];
        if (v == static_cast<char*>(ARG_NONE_POINTER)) continue;
        std::free(globalOptions.strings[i]);
        globalOptions.strings[i] = v == static_cast<char*>(ARG_DEFAULT_POINTER) ? nullptr : v;
    }
}

} // namespace

extern "C" int cryptIoctl(int command, void* value, int handle) noexcept {
    if (command < IOCTL_NONE || command > IOCTL_UNSUPPORTED) return STATUS_BAD_ARG1;
    if (command != IOCTL_NONE && value == nullptr) return STATUS_BAD_ARG2;
    if (command <= IOCTL_MEMORY_LOCK) {
        if (handle != 0) return STATUS_BAD_ARG3;
    } else if (handle != 0 && (handle & 1) == 0) {
        return STATUS_BAD_ARG3;
    }
    // Tested after the arguments, so a null value or an even handle is reported first.
    if (command == IOCTL_UNSUPPORTED) return STATUS_ERROR;
    // A context handle is resolved in full before anything is written through it.
    if (handle != 0) return setContextOption(command, value, handle);
    switch (command) {
    case IOCTL_MEMORY_LOCK: {
        int policy;
        std::memcpy(&policy, value, sizeof policy);
        // Checked before storing, so a refused value leaves the old policy in force. Under 2,
        // secureAlloc bypasses the thread's cache and fails with STATUS_NO_LOCK when a new mapping
        // cannot be locked.
        if (policy < 0 || policy > 2) return STATUS_BAD_ARG2;
        globalOptions.memoryLockPolicy = policy;
        break;
    }
    case IOCTL_CHECK_VALUE:
        // Reads one byte as a yes or no; with a context handle the same command copies a whole
        // int.
        globalOptions.checkValueDefault = *static_cast<const std::uint8_t*>(value) != 0;
        break;
    case IOCTL_DATA_OBJECT_VALUE:
        globalOptions.dataObjectDefault = *static_cast<const std::uint8_t*>(value) != 0;
        break;
    case IOCTL_OPTION4:
        globalOptions.option4Default = *static_cast<const std::uint8_t*>(value) != 0;
        break;
    case IOCTL_STRINGS:
        replaceStrings(static_cast<char* const*>(value));
        break;
    default:
        break;
    }
    return STATUS_OK;
}

// keysets/fromobject.cpp: key retrieval by the key identifier an object names.
#include "core/exports.h"
#include "keysets/keysets.h"

#include <cstring>

namespace {

// Resolves the keyset, reads the key identifier out of the object and looks the key up by it: a
// signature asks for the public key, a wrapped key for the private one. objectArgument is the
// status for an object that is null, unreadable or of another kind.
int getKeyFromObject(int keyset, int* context, const void* object, int objectLength,
                     const char* passPhrase, int objectArgument) {
    KeysetRecord* k = nullptr;
    RecordUse use;
    if (int status = resolveKeyset(keyset, &k, use); status < 0) return status;
    if (context == nullptr) return STATUS_BAD_ARG2;
    if (object == nullptr) return objectArgument;
    *context = 0;
    ObjectInfo info;
    const int queried = objectLength < 0 ? cryptQueryObject(object, &info)
                                         : cryptQueryObjectBounded(object, objectLength, &info);
    if (queried != STATUS_OK) return objectArgument;
    const bool signature = info.objectType == OBJECT_SIGNATURE;
    // A null passPhrase still passes here and goes on without one; only ARG_NONE_STRING rules out
    // a private key.
    const bool wrapped = info.objectType == OBJECT_PKC_KEY && passPhrase != ARG_NONE_STRING;
    if (!signature && !wrapped) return objectArgument;
    KeyRequest request = {};
    request.name = info.keyId;
    request.nameLength = info.keyIdLength;
    request.byKeyId = 1;
    request.publicOnly = signature ? 1 : 0;
    // A signature ignores passPhrase, so ARG_NONE_STRING never reaches strlen.
    if (!signature && passPhrase != nullptr) {
        request.passPhrase = passPhrase;
        request.passPhraseLength = static_cast<int>(std::strlen(passPhrase));
    }
    return lookupKey(k, &request, context);
}

} // namespace

extern "C" int cryptGetKeyFromObjectEx(int keyset, int* context, const void* object,
                                       const char* passPhrase) noexcept {
    return guarded(
        [&] { return getKeyFromObject(keyset, context, object, -1, passPhrase, STATUS_BAD_ARG3); });
}

extern "C" int cryptGetKeyFromObjectBounded(int keyset, int* context, const void* object,
                                            int objectLength, const char* passPhrase) noexcept {
    // A negative length would select the unbounded query in getKeyFromObject, so it must stop
    // here. A null object goes through, to be reported as STATUS_BAD_ARG3 after the keyset and
    // context checks.
    if (object != nullptr && objectLength < 0) return STATUS_BAD_ARG4;
    return guarded([&] {
        return getKeyFromObject(keyset, context, object, objectLength, passPhrase, STATUS_BAD_ARG3);
    });
}

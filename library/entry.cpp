// library/entry.cpp: the shared library's entry: joins the layers. It is the one file that sees
// every layer: it lists the modules' rows in table order, fills the core's hooks with the upper
// layers' services, and runs start-up and shut-down from the loader's notifications.
#include "ciphers/ciphers.h"
#include "core/hooks.h"
#include "encoding/encoding.h"
#include "envelope/envelope.h"
#include "hashes/hashes.h"
#include "keysets/keysets.h"
#include "pkc/pkc.h"
#include "random/random.h"

namespace {

// Table order: lookups take the first match, so this order is part of the interface.
constexpr const RowSet* rowSets[] = {
    &desRows,   &tripleDesRows, &ideaRows,      &rc2Rows,  &rc4Rows,    &rc5Rows,     &mdcshsRows,
    &saferRows, &blowfishRows,  &aesRows,       &gcmRows,  &chachaRows, &xchachaRows, &md2Rows,
    &md4Rows,   &md5Rows,       &ripemd160Rows, &shaRows,  &sha2Rows,   &hmacRows,    &dhRows,
    &rsaRows,   &dsaRows,       &ecRows,        &curveRows};

constexpr CoreHooks hooks = {.rowSets = rowSets,
                             .rowSetCount = static_cast<int>(sizeof rowSets / sizeof rowSets[0]),
                             .mpInit = mpInit,
                             .mpFree = mpFree,
                             .nonce = makeNonce,
                             .keyId = computeKeyId,
                             .randomByte = getRandomByte,
                             .closeKeysets = closeAllKeysets,
                             .closeEnvelopes = envelope::closeAll,
                             .endRandom = endRandom};

// Runs after the core's own constructors (the fork handlers), before any host code.
[[gnu::constructor(200)]] void onLoad() {
    installCoreHooks(hooks);
    runLoadNotification();
}

[[gnu::destructor(200)]] void onUnload() {
    (void)runUnloadNotification();
}

} // namespace

// pkc/dsa.cpp: the DSA row. It is listed for the queries, but its self-test always fails, so no
// DSA context can be created and the row carries no other operation.
#include "pkc/pkc.h"

namespace {

int selfTest() {
    return STATUS_SELFTEST;
}

constexpr AlgorithmCapability dsaRowArray[] = {{.algorithm = ALGO_DSA,
                                                .mode = MODE_PKC,
                                                .blockSize = 0,
                                                .algorithmName = "DSA",
                                                .modeName = "Public-key algorithm",
                                                .minKeySize = 64,
                                                .keySize = 128,
                                                .maxKeySize = 512,
                                                .selfTest = selfTest}};

} // namespace

constinit const RowSet dsaRows = {dsaRowArray, 1};

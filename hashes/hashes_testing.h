// hashes/hashes_testing.h: test switches of the hash modules.
#pragma once

// Both SHA engines (blocks, shaTransform, sha1Transform, shaExpandSchedule, shaCfbCrypt) use the
// CPU's SHA extensions when present. Tests switch them off to cover the portable path; switching
// on has no effect on a CPU without them. Returns the previous setting.
bool setSha1Extensions(bool enable) noexcept;
[[nodiscard]] bool sha1ExtensionsAvailable() noexcept;

// SHA-256 uses the SHA extensions and SHA-512 AVX2 with BMI2 (and AVX-512 for groups of four
// blocks) when present; tests switch them off to cover the portable paths. Returns whether any
// was on.
bool setSha2Extensions(bool enable) noexcept;
// The AVX-512 path of SHA-512 alone, so that tests cover the AVX2 one on a CPU with both; it runs
// only while the AVX2 path is on. Returns the previous setting.
bool setSha512Avx512(bool enable) noexcept;
[[nodiscard]] bool sha512Avx512Available() noexcept;

// The multi-buffer SHA-256 kernels behind cryptHashBatch, each where the CPU has it: streams
// through the SHA extensions, which take precedence, and AVX-512 lanes. Tests switch them to cover
// each kernel and the one-context path. Return the previous setting.
bool setSha256Streams(bool enable) noexcept;
bool setSha256Lanes(bool enable) noexcept;

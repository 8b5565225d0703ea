// ciphers/ciphers_testing.h: test switches and primitives of the cipher modules.
#pragma once

#include <cstdint>

// Test switch: RC4 runs its portable loop even where an assembly loop exists. Returns the
// previous setting.
bool setRc4Portable(bool portable) noexcept;

// SAFER's primitives, for tests that reach every round count without a context: the expansion
// of two 8-byte key halves into a state of saferStateSize bytes (rounds above 13 are cut to 13),
// and one block in place.
inline constexpr int saferStateSize = 217;
void saferExpandKey(void* state, const std::uint8_t* first, const std::uint8_t* second, int rounds,
                    bool strengthened) noexcept;
void saferEncryptBlock(const void* state, std::uint8_t* block) noexcept;
void saferDecryptBlock(const void* state, std::uint8_t* block) noexcept;
// Test switch: SAFER encryption runs its portable rounds even where an assembly loop exists, and
// neither direction takes the 64-block vector passes. Returns the previous setting.
bool setSaferPortable(bool portable) noexcept;
// Test switch: Blowfish's bulk routines extract S-box indices by shifts and masks even where a
// bit-field extraction instruction exists. Returns the previous setting.
bool setBlowfishPortable(bool portable) noexcept;
// Test switch: IDEA's bulk routines use the C++ multiplication even where an assembly form
// exists. Returns the previous setting.
bool setIdeaPortable(bool portable) noexcept;

// Test switches for AES: the bitsliced path even where AES-NI exists; AES-NI without the 512-bit
// VAES loops. Each returns its previous setting. aesHardwarePaths() counts the hardware paths the
// processor offers (0 none, 1 AES-NI, 2 AES-NI and VAES). They apply to every call after them,
// contexts keyed before included: a context builds the key form the new path needs on first use.
bool setAesPortable(bool portable) noexcept;
bool setAesNarrow(bool narrow) noexcept;
int aesHardwarePaths() noexcept;
// The S-box of the portable path (the circuit), applied to each byte: for tests.
void aesSbox(std::uint8_t* bytes, int count) noexcept;

// The process-wide switch for the DES parity and weak-key checks, turned on by a passing DES
// self-test. Diagnostics and test aid.
bool desKeyChecksOn() noexcept;
void setDesKeyChecks(bool on) noexcept;
// Test switch: DES and triple DES take every block one at a time, with no bitsliced passes and
// no bit-field extraction in the serial rounds, even where the processor has the instructions
// for them. Returns the previous setting.
bool setDesPortable(bool portable) noexcept;

// Test switches for the AEAD rows: the best path at most `path` is taken (GCM: 0 portable,
// 1 AES-NI with PCLMULQDQ, 2 and 3 VAES with VPCLMULQDQ over 256- and 512-bit registers;
// ChaCha20: 0 portable, 1 AVX2, 2 AVX-512, with IFMA for Poly1305 where it is there),
// -1 the best the processor offers. Each returns its previous setting.
int setGcmPath(int path) noexcept;
int setChachaPath(int path) noexcept;

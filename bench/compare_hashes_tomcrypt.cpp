// bench/compare_hashes_tomcrypt.cpp: the libtomcrypt peer of the hash rows (hash_memory), kept
// apart because its function names collide with nettle's macros.
#include "compare.h"

#include <tomcrypt.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

// Needs 64 bytes at out, whatever the digest's length, because that capacity is what the op
// reports to the library.
compare::Op tomcryptHashOp(const char* name, std::size_t size,
                           std::shared_ptr<std::uint8_t[]> out) {
    // As a std::string the == below compares text; on the raw pointer it would compare addresses.
    const std::string n = name;
    const ltc_hash_descriptor& desc = n == "MD2"          ? md2_desc
                                      : n == "MD4"        ? md4_desc
                                      : n == "MD5"        ? md5_desc
                                      : n == "SHA-1"      ? sha1_desc
                                      : n == "RIPEMD-160" ? rmd160_desc
                                      : n == "SHA-224"    ? sha224_desc
                                      : n == "SHA-256"    ? sha256_desc
                                      : n == "SHA-384"    ? sha384_desc
                                      : n == "SHA-512"    ? sha512_desc
                                                          : throw compare::NotOffered{};
    // Registering a descriptor again returns the index it already has, so preparing the same hash
    // for a second size takes no new slot. A negative result means the table is full.
    const int index = register_hash(&desc);
    if (index < 0) throw std::runtime_error("register_hash failed");
    const std::uint8_t* data = compare::input(size);
    return [=] {
        // Capacity on entry, digest length on return, so it is set anew in each run; after MD5 it
        // would read 16.
        unsigned long length = 64;
        if (hash_memory(index, data, static_cast<unsigned long>(size), out.get(), &length) !=
            CRYPT_OK)
            throw std::runtime_error("hash_memory failed");
    };
}

/*
 * Checks the AES-128 decryption routines against fixed examples and against OpenSSL. Key expansion
 * is compared word by word with a published table, and the decrypt schedule is compared with the
 * encrypt one. One block goes through both the single-block and the CBC entry points. Then random
 * plaintexts of many lengths are enciphered by OpenSSL with padding off and must come back
 * unchanged through aesDecryptCbc or aesDecryptCbcWith. Only whole 16-byte blocks are ever
 * enciphered, so lengths that are not multiples of 16 also check that the plain tail is left
 * alone.
 */
#include "firmware/aes.h"
#include "firmware/package_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Reads two hex digits at a time and stops when either character is the terminator, so an odd
// final digit is dropped: "abc" gives one byte, 0xab.
std::vector<uint8_t> fromHex(const char* hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// OpenSSL's AES-128-CBC encryption of the whole blocks, tail left plain: the layout of .DFP.
std::vector<uint8_t> opensslEncipher(const std::vector<uint8_t>& plain, const uint8_t* key,
                                     const uint8_t* iv)
{
    // Starts from a copy of the plaintext, so the tail past the last whole block stays plain. For
    // 40 bytes, whole is 32 and bytes 32..39 are copied as they are; under 16 bytes the input
    // comes back untouched and OpenSSL is never called.
    std::vector<uint8_t> out = plain;
    const size_t whole = plain.size() - plain.size() % 16;
    if (whole == 0) return out;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    // With padding off, OpenSSL writes exactly `whole` bytes and Final adds nothing, which the
    // EXPECT on n + m checks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(whole));
    int m = 0;
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(static_cast<size_t>(n + m), whole);
    return out;
}

// Keeps the low byte of each 32-bit draw; the fixed seeds make every run produce the same data.
std::vector<uint8_t> randomBytes(size_t n, std::mt19937& rng)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace

TEST(Aes, KeyExpansionOfTheStandardExample)
{
    const std::vector<uint8_t> key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    AesSchedule s;
    aesExpandKeyWith(&s, key.data());
    // Words pack the key bytes most significant first: bytes 2b 7e 15 16 become 0x2b7e1516. Index
    // 4 is the first word of round 1 and index 43 is the last word of the schedule.
    EXPECT_EQ(s.words[0], 0x2b7e1516u);
    EXPECT_EQ(s.words[4], 0xa0fafe17u);
    EXPECT_EQ(s.words[43], 0xb6630ca6u);

    // Every round key of the FIPS-197 appendix A.1 expansion.
    static const uint32_t roundKeys[11][4] = {
        {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c},
        {0xa0fafe17, 0x88542cb1, 0x23a33939, 0x2a6c7605},
        {0xf2c295f2, 0x7a96b943, 0x5935807a, 0x7359f67f},
        {0x3d80477d, 0x4716fe3e, 0x1e237e44, 0x6d7a883b},
        {0xef44a541, 0xa8525b7f, 0xb671253b, 0xdb0bad00},
        {0xd4d1c6f8, 0x7c839d87, 0xcaf2b8bc, 0x11f915bc},
        {0x6d88a37a, 0x110b3efd, 0xdbf98641, 0xca0093fd},
        {0x4e54f70e, 0x5f5fc9f3, 0x84a64fb2, 0x4ea6dc4f},
        {0xead27321, 0xb58dbad2, 0x312bf560, 0x7f8d292f},
        {0xac7766f3, 0x19fadc21, 0x28d12941, 0x575c006e},
        {0xd014f9a8, 0xc9ee2589, 0xe13f0cc8, 0xb6630ca6},
    };
    // 44 words make 11 round keys of four words each, so round r, word k sits at index 4*r + k.
    for (int round = 0; round < 11; ++round)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(s.words[4 * round + k], roundKeys[round][k])
                << "round " << round << " word " << k;
}

TEST(Aes, DecryptKeyReversesRoundKeysAndKeepsFirstAndLast)
{
    const std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
    AesSchedule enc;
    AesSchedule dec;
    aesExpandKeyWith(&enc, key.data());
    aesSetDecryptKeyWith(&dec, key.data());
    // The decrypt schedule holds the encrypt schedule's first and last round keys swapped and
    // unchanged; the middle rounds are not checked here.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(dec.words[k], enc.words[40 + k]);
        EXPECT_EQ(dec.words[40 + k], enc.words[k]);
    }
}

TEST(Aes, Fips197AppendixC1Block)
{
    const std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> cipher = fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    const std::vector<uint8_t> plain = fromHex("00112233445566778899aabbccddeeff");
    AesSchedule s;
    aesSetDecryptKeyWith(&s, key.data());
    uint8_t out[16];
    // The single-block routine takes the decrypt schedule, not the expanded encrypt key.
    aesDecryptBlock(&s, cipher.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), plain);

    // The same block through the CBC routine with a zero IV.
    const uint8_t zeroIv[16] = {};
    std::vector<uint8_t> buffer = cipher;
    // CBC XORs the decrypted block with the IV, and a zero IV changes nothing, so one block must
    // match the single-block result.
    aesDecryptCbcWith(buffer.data(), 16, key.data(), zeroIv);
    EXPECT_EQ(buffer, plain);
}

TEST(Aes, CbcMatchesOpensslForManyLengthsWithTheBuildKey)
{
    std::mt19937 rng(42);
    // The lengths sit on and around block edges (15/16/17, 31/32/33, 47/48), include zero, and add
    // large sizes with odd tails.
    const size_t lengths[] = {0,  1,  2,  5,  8,  13,   15,   16,       17,        31,
                              32, 33, 40, 47, 48, 1000, 1120, 4096 + 7, 65536 + 15};
    for (size_t length : lengths) {
        const std::vector<uint8_t> plain = randomBytes(length, rng);
        // aesDecryptCbc takes no key, so OpenSSL is given packageKey and packageIv; the round trip
        // only passes if those are the values the routine uses.
        std::vector<uint8_t> buffer = opensslEncipher(plain, packageKey, packageIv);
        aesDecryptCbc(buffer.data(), static_cast<uint32_t>(buffer.size()));
        EXPECT_EQ(buffer, plain) << "length " << length;
    }
}

TEST(Aes, CbcMatchesOpensslWithAnotherKeyAndIv)
{
    std::mt19937 rng(7);
    const std::vector<uint8_t> key = randomBytes(16, rng);
    const std::vector<uint8_t> iv = randomBytes(16, rng);
    // Every length from 0 to 80 covers up to five whole blocks and every tail size from 0 to 15.
    for (size_t length = 0; length <= 80; ++length) {
        const std::vector<uint8_t> plain = randomBytes(length, rng);
        std::vector<uint8_t> buffer = opensslEncipher(plain, key.data(), iv.data());
        aesDecryptCbcWith(buffer.data(), static_cast<uint32_t>(buffer.size()), key.data(),
                          iv.data());
        EXPECT_EQ(buffer, plain) << "length " << length;
    }
}

TEST(Aes, ShortLengthsAndTailsStayUntouched)
{
    std::mt19937 rng(3);
    // Below 16 bytes there is no whole block, so the buffer must not change.
    for (size_t length = 0; length < 16; ++length) {
        const std::vector<uint8_t> original = randomBytes(length, rng);
        std::vector<uint8_t> buffer = original;
        aesDecryptCbc(buffer.data(), static_cast<uint32_t>(length));
        EXPECT_EQ(buffer, original);
    }
    const std::vector<uint8_t> original = randomBytes(40, rng);
    std::vector<uint8_t> buffer = original;
    // 40 bytes give two deciphered blocks and an 8-byte tail that stays plain.
    aesDecryptCbc(buffer.data(), 40);
    EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 32),
              std::vector<uint8_t>(original.begin(), original.begin() + 32));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 32, buffer.end()),
              std::vector<uint8_t>(original.begin() + 32, original.end()));

    // Chaining uses the enciphered bytes: block 2 alone, chained on block 1's ciphertext as IV,
    // gives the same plaintext as the in-place pass over both.
    std::vector<uint8_t> second(original.begin() + 16, original.begin() + 32);
    // Deciphering in place overwrites block 1 before block 2 needs its ciphertext, so this match
    // holds only if the routine keeps that ciphertext first.
    aesDecryptCbcWith(second.data(), 16, packageKey, original.data());
    EXPECT_EQ(second, std::vector<uint8_t>(buffer.begin() + 16, buffer.begin() + 32));

    // A second run on a fresh copy must give the same bytes, so no state carries over between
    // calls.
    std::vector<uint8_t> again = original;
    aesDecryptCbc(again.data(), 40);
    EXPECT_EQ(again, buffer);
}

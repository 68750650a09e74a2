/*
 * Decrypts 16-byte AES-128 blocks, and whole buffers in CBC mode in place, with tables built once
 * from field arithmetic on first use. aesExpandKeyWith makes the 44-word forward schedule.
 * aesSetDecryptKeyWith reorders it and runs InvMixColumns over its middle words, giving the
 * schedule aesDecryptBlock expects. aesDecryptCbcWith builds that schedule, decrypts each full
 * block and XORs it with the previous ciphertext, then wipes the schedule. The variants without
 * "With" pass packageKey and packageIv.
 */
#include "firmware/aes.h"

#include "firmware/package_key.h"

#include <cstring>

namespace {

// The FIPS-197 tables, computed once from the field arithmetic rather than typed in:
//   sbox      forward S-box (key expansion)
//   invSbox   inverse S-box (final round)
//   td        inverse round table: td[x] = InvMixColumns of the column (InvSubBytes(x), 0, 0, 0),
//             as the big-endian word {0e, 09, 0d, 0b} x InvSbox[x]; the other three columns use
//             the same table rotated by 8, 16 and 24 bits.
struct AesTables {
    uint8_t sbox[256];
    uint8_t invSbox[256];
    uint32_t td[256];

    // Multiplies by 2 modulo the field polynomial: a set top bit folds back as 0x1B, so
    // xtime(0x80) is 0x1B and xtime(0x40) is 0x80.
    static uint8_t xtime(uint8_t a)
    {
        return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0));
    }

    // Shift-and-add product: for each set bit of b, the current multiple of a is added by XOR,
    // then a is doubled; mul(2, 3) gives 2 ^ 4 = 6.
    static uint8_t mul(uint8_t a, uint8_t b)
    {
        uint8_t r = 0;
        while (b != 0) {
            if ((b & 1) != 0) r ^= a;
            a = xtime(a);
            b >>= 1;
        }
        return r;
    }

    AesTables()
    {
        // Multiplicative inverses by walking the powers of the generator 3.
        uint8_t inverse[256] = {};
        uint8_t powers[255];
        uint8_t x = 1;
        // 3 generates all 255 nonzero elements, so powers lists each of them exactly once; x ^
        // xtime(x) is x*2 + x.
        for (int i = 0; i < 255; ++i) {
            powers[i] = x;
            x = static_cast<uint8_t>(x ^ xtime(x));  // x * 3
        }
        // The inverse of 3^i is 3^(255-i); for i = 0 the modulo maps 1 to itself. inverse[0] stays
        // 0, which the S-box definition needs.
        for (int i = 0; i < 255; ++i) inverse[powers[i]] = powers[(255 - i) % 255];

        for (int n = 0; n < 256; ++n) {
            const uint8_t b = inverse[n];
            uint8_t s = b;
            uint8_t r = b;
            // Affine step: the inverse XORed with its left rotations by 1 to 4 bits, then with
            // 0x63. invSbox is filled as the exact reverse of this mapping.
            for (int k = 0; k < 4; ++k) {
                r = static_cast<uint8_t>((r << 1) | (r >> 7));
                s ^= r;
            }
            s ^= 0x63;
            sbox[n] = s;
            invSbox[s] = static_cast<uint8_t>(n);
        }
        for (int n = 0; n < 256; ++n) {
            const uint8_t s = invSbox[n];
            td[n] = static_cast<uint32_t>(mul(s, 0x0E)) << 24 |
                    static_cast<uint32_t>(mul(s, 0x09)) << 16 |
                    static_cast<uint32_t>(mul(s, 0x0D)) << 8 | static_cast<uint32_t>(mul(s, 0x0B));
        }
    }
};

const AesTables& tables()
{
    static const AesTables instance;  // thread-safe one-time initialisation
    return instance;
}

inline uint32_t ror(uint32_t w, unsigned bits) { return (w >> bits) | (w << (32U - bits)); }

inline uint32_t loadBe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void storeBe32(uint8_t* p, uint32_t w)
{
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

inline uint32_t subWord(const AesTables& t, uint32_t w)
{
    return static_cast<uint32_t>(t.sbox[w >> 24]) << 24 |
           static_cast<uint32_t>(t.sbox[(w >> 16) & 0xFF]) << 16 |
           static_cast<uint32_t>(t.sbox[(w >> 8) & 0xFF]) << 8 |
           static_cast<uint32_t>(t.sbox[w & 0xFF]);
}

// InvMixColumns of one column: td[sbox[b]] is InvMixColumns applied to (b, 0, 0, 0).
inline uint32_t invMixColumn(const AesTables& t, uint32_t w)
{
    return t.td[t.sbox[w >> 24]] ^ ror(t.td[t.sbox[(w >> 16) & 0xFF]], 8) ^
           ror(t.td[t.sbox[(w >> 8) & 0xFF]], 16) ^ ror(t.td[t.sbox[w & 0xFF]], 24);
}

}  // namespace

void aesExpandKeyWith(AesSchedule* schedule, const uint8_t key[16])
{
    static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    const AesTables& t = tables();
    uint32_t* w = schedule->words;
    for (int i = 0; i < 4; ++i) w[i] = loadBe32(key + 4 * i);
    // Each word is the word four back XOR the previous word. Every fourth word is first rotated by
    // one byte, substituted and XORed with a round constant, so i = 4 uses rcon[0] and i = 40 uses
    // rcon[9].
    for (int i = 4; i < 44; ++i) {
        uint32_t temp = w[i - 1];
        if (i % 4 == 0)
            temp = subWord(t, (temp << 8) | (temp >> 24)) ^
                   (static_cast<uint32_t>(rcon[i / 4 - 1]) << 24);
        w[i] = w[i - 4] ^ temp;
    }
}

void aesSetDecryptKeyWith(AesSchedule* schedule, const uint8_t key[16])
{
    aesExpandKeyWith(schedule, key);
    uint32_t* w = schedule->words;
    // Swaps round keys 0 and 10, 1 and 9, and so on, so that decryption walks the schedule
    // forward. The first and last keys are used unmixed, so only the nine middle keys go through
    // InvMixColumns.
    for (int i = 0, j = 40; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t tmp = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = tmp;
        }
    }
    const AesTables& t = tables();
    for (int i = 4; i < 40; ++i) w[i] = invMixColumn(t, w[i]);
}

void aesExpandKey(AesSchedule* schedule) { aesExpandKeyWith(schedule, packageKey); }

void aesSetDecryptKey(AesSchedule* schedule) { aesSetDecryptKeyWith(schedule, packageKey); }

void aesDecryptBlock(const AesSchedule* schedule, const uint8_t in[16], uint8_t out[16])
{
    const AesTables& t = tables();
    const uint32_t* td = t.td;
    const uint32_t* rk = schedule->words;

    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];

    // Nine full rounds. Each new word takes its top byte from its own column and each lower byte
    // from the next column to the left, which is the inverse row shift. td supplies InvSubBytes
    // and InvMixColumns together, and rk adds the round key.
    for (int round = 1; round < 10; ++round) {
        rk += 4;
        const uint32_t t0 = td[s0 >> 24] ^ ror(td[(s3 >> 16) & 0xFF], 8) ^
                            ror(td[(s2 >> 8) & 0xFF], 16) ^ ror(td[s1 & 0xFF], 24) ^ rk[0];
        const uint32_t t1 = td[s1 >> 24] ^ ror(td[(s0 >> 16) & 0xFF], 8) ^
                            ror(td[(s3 >> 8) & 0xFF], 16) ^ ror(td[s2 & 0xFF], 24) ^ rk[1];
        const uint32_t t2 = td[s2 >> 24] ^ ror(td[(s1 >> 16) & 0xFF], 8) ^
                            ror(td[(s0 >> 8) & 0xFF], 16) ^ ror(td[s3 & 0xFF], 24) ^ rk[2];
        const uint32_t t3 = td[s3 >> 24] ^ ror(td[(s2 >> 16) & 0xFF], 8) ^
                            ror(td[(s1 >> 8) & 0xFF], 16) ^ ror(td[s0 & 0xFF], 24) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    rk += 4;
    const uint8_t* is = t.invSbox;
    // The last round has no InvMixColumns, so bytes go through invSbox alone, picked with the same
    // inverse row shift.
    auto last = [is](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return static_cast<uint32_t>(is[a >> 24]) << 24 |
               static_cast<uint32_t>(is[(b >> 16) & 0xFF]) << 16 |
               static_cast<uint32_t>(is[(c >> 8) & 0xFF]) << 8 |
               static_cast<uint32_t>(is[d & 0xFF]);
    };
    storeBe32(out, last(s0, s3, s2, s1) ^ rk[0]);
    storeBe32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
    storeBe32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
    storeBe32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

void aesDecryptCbcWith(uint8_t* buffer, uint32_t length, const uint8_t key[16],
                       const uint8_t iv[16])
{
    AesSchedule schedule;
    aesSetDecryptKeyWith(&schedule, key);

    uint8_t chain[16];
    uint8_t output[16];
    std::memcpy(chain, iv, sizeof chain);

    uint8_t* position = buffer;
    // A null buffer counts as empty: nothing is decrypted, but the schedule is still built and
    // wiped.
    uint32_t remaining = buffer == nullptr ? 0 : length;
    while (remaining >= 16) {
        aesDecryptBlock(&schedule, position, output);
        // Works in place: each ciphertext byte is saved before it is overwritten, because it is
        // the chain value for the next block.
        for (int j = 0; j < 16; ++j) {
            const uint8_t enciphered = position[j];
            position[j] = static_cast<uint8_t>(output[j] ^ chain[j]);
            chain[j] = enciphered;
        }
        position += 16;
        remaining -= 16;
    }
    // The last (length mod 16) bytes are stored plain and stay as they are.
    std::memset(&schedule, 0, sizeof schedule);
}

void aesDecryptCbc(uint8_t* buffer, uint32_t length)
{
    aesDecryptCbcWith(buffer, length, packageKey, packageIv);
}

// AES-128 decryption in CBC mode for enciphered firmware packages (.DFP), table-driven, with the
// equivalent inverse cipher. The key and IV are build settings (firmware/package_key.h).
#pragma once
#include <cstdint>

struct AesSchedule {
    uint32_t words[44];
};

// The *WithKey forms let tests run the same code with another key; the plain forms use packageKey
// and packageIv.
void aesExpandKey(AesSchedule* schedule);
void aesSetDecryptKey(AesSchedule* schedule);
void aesExpandKeyWith(AesSchedule* schedule, const uint8_t key[16]);
void aesSetDecryptKeyWith(AesSchedule* schedule, const uint8_t key[16]);
void aesDecryptBlock(const AesSchedule* schedule, const uint8_t in[16], uint8_t out[16]);
// Deciphers the first length - (length mod 16) bytes in place; the tail stays as it is.
void aesDecryptCbc(uint8_t* buffer, uint32_t length);
void aesDecryptCbcWith(uint8_t* buffer, uint32_t length, const uint8_t key[16],
                       const uint8_t iv[16]);

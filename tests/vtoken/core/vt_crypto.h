// Cryptography of the virtual token, all on OpenSSL 3 so that the card side
// shares no code with the host's algorithm library. Byte strings are
// big-endian numbers where numbers are meant. Functions returning bool fail
// only on bad input (wrong key or block length, point off the curve).
#ifndef VTOKEN_VT_CRYPTO_H
#define VTOKEN_VT_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vtoken {

using Bytes = std::vector<uint8_t>;

// Fills out with n bytes from OpenSSL's DRBG (seeded by the OS generator).
void RandomBytes(uint8_t* out, size_t n);
Bytes RandomBytes(size_t n);
// n random bytes none of which is zero.
Bytes RandomNonZero(size_t n);

// One-shot digests; name is an OpenSSL digest name ("MD5", "SHA1",
// "SHA256", "SHA384", "SHA512", "SM3").
Bytes Digest(const char* name, const uint8_t* data, size_t n);
inline Bytes Digest(const char* name, const Bytes& b) { return Digest(name, b.data(), b.size()); }

// Block cipher without padding. cipher is an OpenSSL name such as
// "DES-EDE-ECB" (16-byte key), "DES-EDE3-ECB" (24), "SM4-ECB", "DES-EDE-CBC",
// "SM4-CBC". in must be a multiple of the block. iv may be empty for ECB.
// Returns false on a length mismatch.
bool Cipher(const char* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out);

// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2 (the retail MAC):
// single-DES CBC under key[0..8], last block with two-key 3DES; 4 bytes.
Bytes RetailMac4(const Bytes& key16, const Bytes& iv8, const Bytes& data);
// SM4 CBC-MAC with 0x80 padding always added; first 8 bytes of the last block.
Bytes Sm4Mac8(const Bytes& key16, const Bytes& iv16, const Bytes& data);

// Pads with 0x80 then zeros to a multiple of block (nothing when aligned);
// returns the number of pad bytes added.
size_t PadIso(Bytes* data, size_t block);
// Removes p pad bytes after checking they read 80 00 ..; false otherwise.
bool UnpadIso(Bytes* data, size_t p);

// RSA key in CRT form; all numbers big-endian, p..qinv half the modulus long.
struct RsaKey {
    Bytes n, e, d, p, q, dp, dq, qinv;
};
// Generates a key of bits with e = 65537.
RsaKey RsaGenerate(unsigned bits);
// in^e mod n; in must be shorter than or equal to n and numerically below it.
bool RsaPublic(const Bytes& n, const Bytes& e, const Bytes& in, Bytes* out);
// Raw CRT private operation; result modulus-length long.
bool RsaPrivateCrt(const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv,
                   const Bytes& in, Bytes* out);

// SM2 on the standard curve. Private key d 32 bytes, public X||Y 64 bytes.
struct Sm2Key {
    Bytes d, pub;
};
Sm2Key Sm2Generate();
bool Sm2PublicFromPrivate(const Bytes& d, Bytes* pub);
bool Sm2OnCurve(const Bytes& pub);
// Signs e as given (no Z): r||s, 64 bytes.
bool Sm2Sign(const Bytes& d, const Bytes& e, Bytes* rs);
bool Sm2Verify(const Bytes& pub, const Bytes& e, const Bytes& rs);
// Encrypts to C1 (X||Y, 64) || C3 (32) || C2.
bool Sm2Encrypt(const Bytes& pub, const Bytes& msg, Bytes* c1c3c2);
// Decrypts C1||C3||C2; false on a bad point or hash mismatch.
bool Sm2Decrypt(const Bytes& d, const Bytes& c1c3c2, Bytes* msg);
// Z value of the signer: SM3(ENTL || id || a || b || xG || yG || xA || yA).
Bytes Sm2Z(const Bytes& pub, const std::string& id);

// Stream pieces of SM2 encryption for the engines: C1 = kG and the shared
// point (x2||y2) from the public key; the key stream comes from KDF.
bool Sm2EphemeralPublic(const Bytes& pub, Bytes* c1, Bytes* x2y2);
bool Sm2SharedFromC1(const Bytes& d, const Bytes& c1, Bytes* x2y2);
// SM3 KDF: counter-mode key stream of length bytes over z.
Bytes Sm3Kdf(const Bytes& z, size_t length);

// SHA-256 continued from an exported state (H0..H7 big-endian, 32 bytes)
// after processed bytes (a multiple of 64), over data, finished.
bool Sha256Resume(const Bytes& state, uint64_t processed, const Bytes& data, Bytes* out);

}  // namespace vtoken

#endif

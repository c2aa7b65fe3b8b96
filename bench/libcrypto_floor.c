/* The least a verifier of a pack without a token does, as a C program that links libcrypto alone:
   read the pack file, hash it with SHA-256 and check an Ed25519 signature over a 32-byte root
   with a public key (both given in hex, with the signature). bench/verify_stamped.sh measures
   --verify of such a pack beside it.
   Usage: libcrypto_floor <pack file> <public key hex> <root hex> <signature hex> */
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int from_hex(const char* text, unsigned char* out, size_t size) {
  if (strlen(text) != 2 * size) return 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned int byte = 0;
    if (sscanf(text + 2 * i, "%2x", &byte) != 1) return 0;
    out[i] = (unsigned char)byte;
  }
  return 1;
}

int main(int argc, char** argv) {
  unsigned char key[32], root[32], signature[64], digest[32];
  if (argc != 5 || !from_hex(argv[2], key, 32) || !from_hex(argv[3], root, 32) ||
      !from_hex(argv[4], signature, 64)) {
    fprintf(stderr, "usage: libcrypto_floor <pack> <public key hex> <root hex> <signature hex>\n");
    return 2;
  }
  FILE* file = fopen(argv[1], "rb");
  if (file == NULL) return 2;
  static unsigned char text[1 << 20];
  const size_t length = fread(text, 1, sizeof text, file);
  fclose(file);
  unsigned int digest_length = 0;
  if (!EVP_Digest(text, length, digest, &digest_length, EVP_sha256(), NULL)) return 1;
  EVP_PKEY* public_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, NULL, key, 32);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const int verified = public_key != NULL && context != NULL &&
                       EVP_DigestVerifyInit(context, NULL, NULL, NULL, public_key) == 1 &&
                       EVP_DigestVerify(context, signature, 64, root, 32) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(public_key);
  puts(verified ? "VERIFIED" : "FAILED");
  return verified ? 0 : 1;
}

// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D) with a Cauchy matrix:
// parity block p (0..127) = sum over data blocks d (0..k-1, k <= 128) of 1/((128 + p) ^ d) * D_d.
// Free functions on byte blocks of one length per call; no packets, no state beyond the tables.
// Thread use: FECInitialize must finish before anything else runs; after that every function
// only reads the shared tables, so any number of threads may call them at once.
#pragma once

// Builds the field tables and picks the fastest arithmetic this processor supports.
// Does nothing after the first call.
void FECInitialize();

// out[j] = parity block (first + j) of the k data blocks, j < n, len bytes each.
// first + n <= 128. k = 0 writes nothing. Outputs must not overlap the data.
void FECEncode(int len, const unsigned char* const* data, int k, unsigned char* const* out, int n,
               int first);

// Rebuilds the data blocks listed in `missing` (ascending, cnt of them) from the received data
// blocks and cnt parity blocks with parity numbers `parityNums` (0..127). The missing buffers in
// `data` receive len bytes each; received data and parity blocks are only read. Returns 0, or -1
// (writing nothing) when the system is singular, that is when a parity number or a missing
// number repeats, or when a number is out of range.
int FECDecode(int len, unsigned char* const* data, int k, unsigned char* const* parity,
              const int* parityNums, const int* missing, unsigned short cnt);

// dst[i] ^= c * src[i] for i < len; c = 0 does nothing.
void GFAddMul(unsigned char* dst, const unsigned char* src, int len, unsigned char c);

// dst[i] = c * src[i] for i < len; dst may equal src.
void GFMul(unsigned char* dst, const unsigned char* src, int len, unsigned char c);

// Inverts the k x k row-major matrix in place (k <= 128). Returns 0, or 1 when it is singular
// (the matrix is then left partly reduced).
int GFInvertMatrix(unsigned char* matrix, int k);

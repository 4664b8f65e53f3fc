// Runes: conversion between UTF-8 byte sequences and code points, in the
// shape of the classic rune interface (chartorune, runetochar, runelen,
// runenlen) plus decoders bounded by a byte count.
//
// The decoders never fail: a byte that starts no well-formed character gives
// kRuneError and consumes one byte, so a caller can always make progress.
// Surrogate code points decode and encode like any other value; the validity
// functions of unilib.h reject them where that matters.
#ifndef UTIL_UTF8_RUNE_H_
#define UTIL_UTF8_RUNE_H_

#include <cstdint>

namespace torv_kestrane_packaging {

// A Unicode code point.
using Rune = int32_t;

inline constexpr int kUtfMax = 4;             // bytes of the longest form
inline constexpr Rune kRuneSelf = 0x80;       // below this, a rune is a byte
inline constexpr Rune kRuneError = 0xFFFD;    // the replacement character
inline constexpr Rune kRuneMax = 0x10FFFF;    // the largest code point

}  // namespace torv_kestrane_packaging

// The rune functions are plain functions of the global namespace, as the
// classic interface has them (a rune as int32_t, the type of Rune); our
// namespace names them too.

// Decodes the character at `str` into `*rune` and returns the bytes consumed
// (1 to 4); on an ill-formed sequence sets kRuneError and returns 1. Reads no
// byte past one that ends the form, so a NUL terminator is never overrun.
int chartorune(int32_t* rune, const char* str);

// As chartorune, reading at most `length` bytes. Returns 0 (with kRuneError)
// when the bytes run out before the one chartorune would look at next: no
// byte at all, a single byte from 0x80 up (whatever it is), a lead from 0xE0
// up with one continuation byte, a lead from 0xF0 up with two. An error that
// the bytes already show gives 1.
int charntorune(int32_t* rune, const char* str, int32_t length);

// charntorune that also says whether the character is well formed: true for a
// decoded rune, including an encoded U+FFFD itself.
bool validcharntorune(const char* str, int32_t length, int32_t* rune,
                      int* consumed);

// Encodes `*rune` at `str`, which must hold kUtfMax bytes, and returns the
// bytes written. A rune above kRuneMax, or a negative one, is written as
// kRuneError.
int runetochar(char* str, const int32_t* rune);

// The bytes runetochar writes for `rune`.
int runelen(int32_t rune);

// The bytes runetochar writes for the `nrune` runes at `r`; 0 when `nrune` is
// not positive.
int runenlen(const int32_t* r, int32_t nrune);

namespace torv_kestrane_packaging {

using ::chartorune;
using ::charntorune;
using ::runelen;
using ::runenlen;
using ::runetochar;
using ::validcharntorune;

}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_RUNE_H_

#pragma once

#include <cstdio>

// The library's trace: printf-style, to standard error. Never pass a secret
// value (see MaskSecret in xmlobject.h).
#define DbgTRACE(...) std::fprintf(stderr, __VA_ARGS__)

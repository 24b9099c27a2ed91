#pragma once

// OpenSSL's one-call SHA-256 functions: deprecated for the EVP interface, but they need
// no allocation or provider look-up per hash, which dominates the cost of short inputs,
// and they run the same SHA-extension code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

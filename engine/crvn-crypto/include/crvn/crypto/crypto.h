#pragma once

// Every cryptographic operation of the engine: key agreement, identity signatures,
// key schedule, authenticated encryption, hashes and the text forms of keys and ids.
#include <crvn/crypto/aead.h>
#include <crvn/crypto/algorithms.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/keys.h>
#include <crvn/crypto/labels.h>
#include <crvn/crypto/random.h>
#include <crvn/crypto/secret.h>
#include <crvn/crypto/transcript.h>
#include <crvn/crypto/types.h>

/*
 * Runs the one-time setup of shared algorithms and curve constants up front.
 */
#include <crvn/crypto/algorithms.h>

#include "ossl.h"

namespace crvn::crypto {

void prepare_algorithms() {
    (void)detail::aes_256_gcm();
    (void)detail::sha256_md();
    (void)detail::hkdf_kdf();
    detail::prepare_curve_constants();
}

}  // namespace crvn::crypto

// Opens the identity of the data directory given as the only argument with
// the platform's credential store and prints the device id: a second process
// on the same directory must print the same one.

#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/store/identity_store.h>

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: identity_probe <data dir>\n";
        return 2;
    }
    const auto generated = crvn::crypto::generate_identity_key();
    const auto key = crvn::identity_store::load_or_create(argv[1], generated);
    if (!key) {
        std::cerr << key.error().to_string() << "\n";
        return 1;
    }
    std::cout << crvn::crypto::device_id_from_key(key->public_key()) << "\n";
    return 0;
}

#include <crvn/crypto/crypto.h>
